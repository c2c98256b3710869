// Delta updates with the real binaries: `pack --delta-from` publishes, `serve` serves on the test
// origin, the launcher built for tests updates a portable installation of the previous release.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "e2e_support.hpp"

namespace zorvan::tools_test {
namespace {

const std::string DELTA = "ZorvanTest-1.4.0-delta_1.3.0.nupkg";
const std::string FULL = "ZorvanTest-1.4.0-full.nupkg";

// Release 1.3.0 and 1.4.0 of a small game: one asset edited in the middle (patched), one text file
// changed, one unchanged, one removed, one new; the launcher unchanged and a large stored video moved. The
// video and a large world file with bytes inserted are rebuilt in pieces on several threads.
void write_game(const fs::path& folder, const std::string& version) {
    write_launcher_and_game(folder, "1.x");
    std::string asset = noise(6 << 20, 7);
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + "\n";
    write_file(folder / "data" / "same.txt", text);
    if (version == "1.3.0") {
        write_file(folder / "data" / "old.txt", "only in 1.3.0\n");
        write_file(folder / "data" / "level1.txt", text + "1.3.0\n");
    } else {
        asset.replace(3 << 20, 4096, noise(4096, 8));
        write_file(folder / "data" / "new.txt", "only in 1.4.0\n");
        write_file(folder / "data" / "level1.txt", text + "1.4.0\n");
    }
    write_file(folder / "data" / "assets.pak", asset);
    // Moved in 1.4.0: the installed file of another name is its content.
    write_file(folder / (version == "1.3.0" ? "data" : "movies") / "intro.bik", noise(24 << 20, 9));
    std::string world = noise(24 << 20, 10);
    // 3 MiB inserted: everything after it moves further than any window around its old offset.
    if (version != "1.3.0") world.insert(10 << 20, noise(3 << 20, 11));
    write_file(folder / "data" / "world.pak", world);
}

// The published files, made once for all cases.
struct Published {
    test::TempDir temp;
    fs::path www13, www;
    std::string other_delta;  // a delta from 1.3.0 to a different 1.4.0
    std::string pack_output;  // of the pack that wrote the delta
};

Published& published() {
    // Destroyed at exit, so each test process removes its published files (ctest runs one case a process).
    static const std::unique_ptr<Published> made = [] {
        auto p = std::make_unique<Published>();
        const fs::path base = p->temp.path();
        write_game(base / "g13", "1.3.0");
        write_game(base / "g14", "1.4.0");
        p->www13 = base / "www13";
        p->www = base / "www";
        Output a = pack(base / "g13", "1.3.0", p->www13);
        EXPECT_EQ(a.status, 0) << a.err;
        Output b = pack(base / "g14", "1.4.0", p->www,
                        {"--set-current", "--delta-from",
                         (p->www13 / "updates/linux/ZorvanTest-1.3.0-full.nupkg").string()});
        EXPECT_EQ(b.status, 0) << b.err;
        p->pack_output = b.out;
        write_file(base / "g14" / "data" / "level1.txt", "another 1.4.0\n");
        Output c = pack(base / "g14", "1.4.0", base / "other",
                        {"--delta-from", (base / "g13").string(), "--base-version", "1.3.0"});
        EXPECT_EQ(c.status, 0) << c.err;
        p->other_delta = read_file(base / "other" / "updates/linux" / DELTA);
        return p;
    }();
    return *made;
}

// Puts `bytes` in place of the published delta and signs the manifest again for it.
void replace_delta(const fs::path& www, const std::string& bytes) {
    test::replace_signed_asset(www / "updates" / "linux", "1.4.0", DELTA, bytes);
}

struct DeltaCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& www)> arrange;
    bool delta_served;  // the delta is fetched
    bool full_fetched;  // and then the full package
};

void PrintTo(const DeltaCase& c, std::ostream* out) {
    *out << c.name;
}

class DeltaUpdate : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaUpdate, EndsWithTheFullPackagesTree) {
    const DeltaCase& c = GetParam();
    Published& p = published();
    test::TempDir temp;
    const fs::path www = temp.path() / "www";
    fs::copy(p.www, www, fs::copy_options::recursive);

    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install_portable(p.temp.path() / "g13", "1.3.0", temp.path(), root));
    if (c.arrange) {
        ASSERT_NO_FATAL_FAILURE(c.arrange(root, www));
    }
    LauncherRun launch(temp.path());
    ASSERT_NO_FATAL_FAILURE(launch.update(www, root, "version=1.x"));
    const std::string log = launch.stop_server();

    // Exactly the release's files, each with its listed digest (the old file gone, the new one there).
    EXPECT_EQ(test::file_digests(root / "game"), release_files(www, "1.4.0"));

    EXPECT_EQ(contains(log, "GET /updates/linux/" + DELTA), c.delta_served) << log;
    EXPECT_EQ(contains(log, "GET /updates/linux/" + FULL), c.full_fetched) << log;
    EXPECT_FALSE(fs::exists(root / "packages" / DELTA)) << "a spent delta is not kept";
}

// Every deflated file the release did not change is rebuilt on the player's machine, not carried: the
// launcher's deflate gives the package writer's bytes. A mismatch would still update correctly, only
// with a delta as large as the files.
TEST(DeltaPack, CarriesWholeOnlyTheFilesThatChanged) {
    const std::string& out = published().pack_output;
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(out, counts, std::regex(R"((\d+) files copied, (\d+) patched, (\d+) whole)")))
        << out;
    // Zorvan, its window module, ZorvanGame.exe, same.txt and the moved intro.bik are copied;
    // assets.pak and world.pak are patched; new.txt is new.
    EXPECT_EQ(std::stoi(counts[1]), 5) << out;
    EXPECT_GE(std::stoi(counts[2]), 2) << out;
    EXPECT_LE(std::stoi(counts[3]), 3) << out;
    // What changed is 3 MiB inserted, 4 KiB replaced, a video moved and a few small files: the bytes
    // after the insertion are copied from where they lie in the installed file, and the video from
    // its old name, not carried again.
    const auto delta_size = fs::file_size(published().www / "updates/linux" / DELTA);
    EXPECT_LT(delta_size, (3u << 20) + (256u << 10)) << out;
}

// check-package judges a delta as a launcher of the base folder would: the base version from the
// folder's own record (never from the delta's header), the delta chosen from the feed, the rebuild
// held to the feed's full package; a refusal says why.
TEST(DeltaPack, CheckPackageJudgesByTheBaseFoldersOwnRecord) {
    Published& p = published();
    test::TempDir temp;
    const fs::path base = temp.path() / "base";
    Output unzipped = run({"unzip", "-q", (p.www13 / "updates/linux/ZorvanTest-1.3.0-full.nupkg").string(),
                           "-d", base.string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    const fs::path releases = temp.path() / "www" / "updates" / "linux";
    fs::create_directories(releases);
    fs::copy(p.www / "updates/linux/1.4.0.json", releases / "1.4.0.json");
    fs::copy(p.www / "updates/linux" / DELTA, releases / DELTA);
    auto check = [&] {
        return run({TOOL, "check-package", "--manifest", (releases / "1.4.0.json").string(), "--base-folder",
                    base.string(), (releases / DELTA).string()});
    };
    Output ok = check();
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_TRUE(contains(ok.out, "ok")) << ok.out;

    // The same files, but the folder says 1.2.0: no launcher of it would use a delta from 1.3.0.
    const std::string record = read_file(base / "install.json");
    write_file(base / "install.json", std::regex_replace(record, std::regex("1\\.3\\.0"), "1.2.0"));
    Output other_base = check();
    EXPECT_NE(other_base.status, 0) << other_base.out;
    EXPECT_TRUE(contains(other_base.err, "would not use this delta")) << other_base.err;
    write_file(base / "install.json", record);

    // A delta that rebuilds another package is refused, with the reason, before anything is rebuilt.
    replace_delta(temp.path() / "www", p.other_delta);
    Output other = check();
    EXPECT_NE(other.status, 0) << other.out;
    EXPECT_TRUE(contains(other.err, "the delta is refused: the delta makes ")) << other.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaUpdate,
    ::testing::Values(
        DeltaCase{"DeltaOnly", nullptr, true, false},
        DeltaCase{"DeltaMissing",
                  [](const fs::path&, const fs::path& www) { fs::remove(www / "updates/linux" / DELTA); },
                  true, true},
        DeltaCase{"DeltaDamaged",
                  [](const fs::path&, const fs::path& www) {
                      const fs::path file = www / "updates/linux" / DELTA;
                      flip_byte(file, fs::file_size(file) / 2, 0x40);
                  },
                  true, true},
        DeltaCase{"PatchedBaseFileChangedByThePlayer",
                  [](const fs::path& root, const fs::path&) {
                      flip_byte(root / "game" / "data" / "assets.pak", (3 << 20) + 100000, 0x01);
                  },
                  true, true},
        DeltaCase{"LargeCopiedBaseFileChangedByThePlayer",
                  [](const fs::path& root, const fs::path&) {
                      flip_byte(root / "game" / "data" / "intro.bik", (20 << 20) + 12345, 0x01);
                  },
                  true, true},
        DeltaCase{"LargePatchedBaseFileChangedByThePlayer",
                  [](const fs::path& root, const fs::path&) {
                      flip_byte(root / "game" / "data" / "world.pak", (20 << 20) + 12345, 0x01);
                  },
                  true, true},
        DeltaCase{"CopiedBaseFileChangedByThePlayer",
                  [](const fs::path& root, const fs::path&) {
                      write_file(root / "game" / "data" / "same.txt", "edited by the player\n");
                  },
                  true, true},
        DeltaCase{"DeltaOfAnEarlierFormat",
                  [](const fs::path&, const fs::path& www) {
                      std::string bytes = read_file(www / "updates/linux" / DELTA);
                      bytes[7] = '4';
                      replace_delta(www, bytes);
                  },
                  true, true},
        DeltaCase{"RebuildsAnotherPackage",
                  [](const fs::path&, const fs::path& www) { replace_delta(www, published().other_delta); },
                  true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::tools_test
