// Chains of deltas with the real binaries: four releases packed one after the other into one output
// folder, each with a delta from its predecessor; a player three releases behind updates by deltas.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e_support.hpp"

namespace zorvan::tools_test {
namespace {

const std::vector<std::string> RELEASES = {"1.3.0", "1.4.0", "1.5.0", "1.6.0"};

std::string delta_name(const std::string& version, const std::string& base) {
    return "ZorvanTest-" + version + "-delta_" + base + ".nupkg";
}
std::string full_name(const std::string& version) {
    return "ZorvanTest-" + version + "-full.nupkg";
}

// Release `index` of RELEASES: every release edits a few KiB of a packed asset and of a large world
// file, changes a line of text and adds a level; the video and the launcher never change.
void write_game(const fs::path& folder, std::size_t index) {
    write_launcher_and_game(folder, "1.x");
    std::string assets = noise(8 << 20, 7);
    std::string world = noise(16 << 20, 10);
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + "\n";
    for (std::size_t k = 1; k <= index; ++k) {
        assets.replace(k << 20, 4096, noise(4096, 100 + static_cast<unsigned>(k)));
        world.replace((2 * k + 3) << 20, 32768, noise(32768, 200 + static_cast<unsigned>(k)));
        write_file(folder / "data" / ("level" + std::to_string(k) + ".txt"),
                   "a level of " + RELEASES[k] + "\n");
    }
    write_file(folder / "data" / "assets.pak", assets);
    write_file(folder / "data" / "world.pak", world);
    write_file(folder / "data" / "text.txt", text + "release " + RELEASES[index] + "\n");
    write_file(folder / "data" / "intro.bik", noise(8 << 20, 9));
}

// Each release packed into one folder with a delta from the one before, the last made current.
struct Published {
    test::TempDir temp;
    fs::path www;
    fs::path linux_folder;
};

Published& published() {
    // Destroyed at exit, so each test process removes its published files (ctest runs one case a process).
    static const std::unique_ptr<Published> made = [] {
        auto p = std::make_unique<Published>();
        p->www = p->temp.path() / "www";
        p->linux_folder = p->www / "updates" / "linux";
        for (std::size_t i = 0; i < RELEASES.size(); ++i) {
            const fs::path game = p->temp.path() / ("g" + RELEASES[i]);
            write_game(game, i);
            std::vector<std::string> more;
            if (i > 0) more = {"--delta-from", (p->linux_folder / full_name(RELEASES[i - 1])).string()};
            if (i + 1 == RELEASES.size()) more.push_back("--set-current");
            Output packed = pack(game, RELEASES[i], p->www, more);
            EXPECT_EQ(packed.status, 0) << packed.err;
        }
        return p;
    }();
    return *made;
}

nlohmann::json feed_of(const fs::path& folder, const std::string& version) {
    return nlohmann::json::parse(read_file(folder / (version + ".json")))["feed"]["Assets"];
}

// Puts `bytes` in place of the published `name` and signs the latest manifest again for it.
void resign_with(const fs::path& folder, const std::string& name, const std::string& bytes) {
    test::replace_signed_asset(folder, "1.6.0", name, bytes);
}

// The latest feed lists the chain from every earlier release, each file as it was published, and
// the packages the chain passes through as the bounds of their steps; only the latest full package
// is newer than any player, so it stays the update.
TEST(DeltaChainPack, TheLatestFeedCarriesTheChainFromEveryEarlierRelease) {
    Published& p = published();
    std::set<std::string> deltas, fulls;
    for (const auto& asset : feed_of(p.linux_folder, "1.6.0")) {
        const std::string name = asset["FileName"];
        (asset["Type"] == "delta" ? deltas : fulls).insert(name);
        const fs::path file = p.linux_folder / name;
        ASSERT_TRUE(fs::is_regular_file(file)) << name;
        EXPECT_EQ(fs::file_size(file), asset["Size"].get<std::uint64_t>()) << name;
        EXPECT_EQ(test::sha256_file_hex(file), asset["SHA256"]) << name;
    }
    EXPECT_EQ(deltas, (std::set<std::string>{delta_name("1.4.0", "1.3.0"), delta_name("1.5.0", "1.4.0"),
                                             delta_name("1.6.0", "1.5.0")}));
    EXPECT_EQ(fulls, (std::set<std::string>{full_name("1.4.0"), full_name("1.5.0"), full_name("1.6.0")}));
    EXPECT_EQ(feed_of(p.linux_folder, "1.6.0")[0]["FileName"], full_name("1.6.0"));
    // The first release had nothing to lend, the second only its own delta.
    EXPECT_EQ(feed_of(p.linux_folder, "1.3.0").size(), 1u);
    EXPECT_EQ(feed_of(p.linux_folder, "1.4.0").size(), 2u);

    // A lent delta whose published file changed is left out, and the tool says so.
    test::TempDir temp;
    const fs::path www = temp.path() / "www";
    fs::copy(p.www, www, fs::copy_options::recursive);
    const fs::path linux_folder = www / "updates" / "linux";
    for (const char* leaf : {"1.6.0.json", "1.6.0.json.sig"}) fs::remove(linux_folder / leaf);
    fs::remove(linux_folder / delta_name("1.6.0", "1.5.0"));
    const fs::path first = linux_folder / delta_name("1.4.0", "1.3.0");
    write_file(first, read_file(first) + "x");
    Output again = pack(p.temp.path() / "g1.6.0", "1.6.0", www,
                        {"--delta-from", (linux_folder / full_name("1.5.0")).string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.err, delta_name("1.4.0", "1.3.0") + " has another size")) << again.err;
    EXPECT_TRUE(contains(again.out, "chain     " + delta_name("1.5.0", "1.4.0"))) << again.out;
    std::set<std::string> names;
    for (const auto& asset : feed_of(linux_folder, "1.6.0")) names.insert(asset["FileName"]);
    EXPECT_FALSE(names.contains(delta_name("1.4.0", "1.3.0")));
    EXPECT_TRUE(names.contains(delta_name("1.5.0", "1.4.0")));
}

// check-package takes a chain's first delta as the one a launcher of the base folder downloads first,
// and holds its rebuild to the package of the release it brings.
TEST(DeltaChainPack, CheckPackageJudgesTheFirstDeltaOfTheChain) {
    Published& p = published();
    test::TempDir temp;
    const fs::path base = temp.path() / "base";
    Output unzipped =
        run({"unzip", "-q", (p.linux_folder / full_name("1.3.0")).string(), "-d", base.string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    auto check = [&](const std::string& delta) {
        return run({TOOL, "check-package", "--manifest", (p.linux_folder / "1.6.0.json").string(),
                    "--base-folder", base.string(), (p.linux_folder / delta).string()});
    };
    Output first = check(delta_name("1.4.0", "1.3.0"));
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "ok: the first of 3 deltas to 1.6.0")) << first.out;
    Output later = check(delta_name("1.5.0", "1.4.0"));
    EXPECT_NE(later.status, 0) << later.out;
    EXPECT_TRUE(contains(later.err, "would not use this delta")) << later.err;
}

// --delta-from once per base: two deltas of one release in one feed, each proven; --base-version
// would be ambiguous then, and a base given twice is one delta.
TEST(DeltaChainPack, TakesOneDeltaPerBase) {
    Published& p = published();
    test::TempDir temp;
    const fs::path out = temp.path() / "out";
    const std::vector<std::string> bases = {"--delta-from", (p.linux_folder / full_name("1.4.0")).string(),
                                            "--delta-from", (p.linux_folder / full_name("1.5.0")).string()};
    Output packed = pack(p.temp.path() / "g1.6.0", "1.6.0", out, bases);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::set<std::string> deltas;
    for (const auto& asset : feed_of(out / "updates" / "linux", "1.6.0"))
        if (asset["Type"] == "delta") {
            deltas.insert(asset["FileName"]);
            EXPECT_EQ(asset["Version"], "1.6.0");
            EXPECT_EQ(test::sha256_file_hex(out / "updates" / "linux" / asset["FileName"].get<std::string>()),
                      asset["SHA256"]);
        }
    EXPECT_EQ(deltas, (std::set<std::string>{delta_name("1.6.0", "1.4.0"), delta_name("1.6.0", "1.5.0")}));
    EXPECT_FALSE(contains(packed.out, "chain ")) << "a fresh folder lends nothing: " << packed.out;

    std::vector<std::string> ambiguous = bases;
    ambiguous.insert(ambiguous.end(), {"--base-version", "1.4.0"});
    Output refused = pack(p.temp.path() / "g1.6.0", "1.6.0", temp.path() / "other", ambiguous);
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "--base-version goes with exactly one --delta-from")) << refused.err;
    Output twice = pack(p.temp.path() / "g1.6.0", "1.6.0", temp.path() / "other",
                        {"--delta-from", (p.linux_folder / full_name("1.5.0")).string(), "--delta-from",
                         (p.linux_folder / full_name("1.5.0")).string()});
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(contains(twice.err, "names version 1.5.0 twice")) << twice.err;
}

struct ChainCase {
    const char* name;
    std::function<void(const fs::path& www)> arrange;
    std::vector<std::string> served;  // the deltas fetched, in order
    bool full_fetched;
};

void PrintTo(const ChainCase& c, std::ostream* out) {
    *out << c.name;
}

class DeltaChainUpdate : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DeltaChainUpdate, EndsWithTheLatestTree) {
    const ChainCase& c = GetParam();
    Published& p = published();
    test::TempDir temp;
    const fs::path www = temp.path() / "www";
    fs::copy(p.www, www, fs::copy_options::recursive);
    if (c.arrange) {
        ASSERT_NO_FATAL_FAILURE(c.arrange(www));
    }
    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install_portable(p.temp.path() / "g1.3.0", "1.3.0", temp.path(), root));
    LauncherRun launch(temp.path());
    ASSERT_NO_FATAL_FAILURE(launch.update(www, root, "version=1.x"));
    const std::string log = launch.stop_server();

    EXPECT_EQ(test::file_digests(root / "game"), release_files(www, "1.6.0"));

    // Which packages were asked for, in order.
    std::vector<std::string> deltas;
    std::set<std::string> fulls;
    for (const std::string& name : packages_asked_for(log)) {
        if (name.find("-delta_") != std::string::npos) deltas.push_back(name);
        if (name.ends_with("-full.nupkg")) fulls.insert(name);
    }
    EXPECT_EQ(deltas, c.served) << log;
    EXPECT_EQ(fulls, c.full_fetched ? std::set<std::string>{full_name("1.6.0")} : std::set<std::string>{})
        << log;
    if (!c.full_fetched) {
        std::uint64_t delta_bytes = 0;
        for (const std::string& name : deltas) delta_bytes += fs::file_size(www / "updates" / "linux" / name);
        const std::uint64_t full = fs::file_size(www / "updates" / "linux" / full_name("1.6.0"));
        EXPECT_LT(delta_bytes, full);
        std::printf("three releases behind: %llu delta bytes for a %llu-byte package (%.2f %%)\n",
                    static_cast<unsigned long long>(delta_bytes), static_cast<unsigned long long>(full),
                    100.0 * static_cast<double>(delta_bytes) / static_cast<double>(full));
    }
    // Nothing of the chain stays: no delta, no intermediate package or tree.
    for (const auto& item : fs::directory_iterator(root / "packages"))
        ADD_FAILURE() << "left " << item.path();
}

const std::vector<std::string> CHAIN = {delta_name("1.4.0", "1.3.0"), delta_name("1.5.0", "1.4.0"),
                                        delta_name("1.6.0", "1.5.0")};

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaChainUpdate,
    ::testing::Values(ChainCase{"DeltasAlone", nullptr, CHAIN, false},
                      ChainCase{"MiddleDeltaDamaged",
                                [](const fs::path& www) {
                                    const fs::path file =
                                        www / "updates/linux" / delta_name("1.5.0", "1.4.0");
                                    flip_byte(file, fs::file_size(file) / 2, 0x40);
                                },
                                {CHAIN[0], CHAIN[1]},
                                true},
                      ChainCase{"MiddleDeltaMissing",
                                [](const fs::path& www) {
                                    fs::remove(www / "updates/linux" / delta_name("1.5.0", "1.4.0"));
                                },
                                {CHAIN[0], CHAIN[1]},
                                true},
                      // Signed and downloaded intact, but it starts from another release: refused by
                      // the second rebuild, after the first one was unpacked as its base.
                      ChainCase{"MiddleDeltaFromAnotherRelease",
                                [](const fs::path& www) {
                                    const fs::path folder = www / "updates/linux";
                                    resign_with(folder, delta_name("1.5.0", "1.4.0"),
                                                read_file(folder / delta_name("1.6.0", "1.5.0")));
                                },
                                CHAIN, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::tools_test
