// Why a delta was refused, end to end: the launcher built for tests refuses a correctly signed but
// damaged delta, falls back to the full package, and the updater it starts logs the reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "test_release.hpp"
#include "test_support.hpp"

namespace zorvan::tools_test {
namespace {

using test::read_file;
using test::write_file;

const std::string TOOL = ZORVAN_RELEASE_TOOL;
const std::string LAUNCHER = ZORVAN_LAUNCHER_BINARY;
const std::string UPDATER = ZORVAN_UPDATER_BINARY;
constexpr int TEST_PORT = 48443;
const std::string DELTA = "ZorvanTest-1.4.0-delta_1.3.0.nupkg";
const std::string FULL = "ZorvanTest-1.4.0-full.nupkg";
const std::string NOTE = "delta-refused";
const std::string LOGGED = "delta refused: ";

// A changed asset whose new bytes the delta must carry, so damage in its middle cannot go unseen.
void write_game(const fs::path& folder, bool newer) {
    fs::create_directories(folder);
    test::copy_launcher(LAUNCHER, folder);
    write_file(folder / "ZorvanGame.exe", test::game_script("1.x"), true);
    std::string asset = noise(4 << 20, 1);
    if (newer) asset.replace(1 << 20, 256 << 10, noise(256 << 10, 2));
    write_file(folder / "data" / "assets.pak", asset);
    write_file(folder / "data" / "level1.txt", newer ? "level 1.4.0\n" : "level 1.3.0\n");
}

struct Published {
    test::TempDir temp;
    fs::path www;
};

Published& published() {
    static const std::unique_ptr<Published> made = [] {
        auto p = std::make_unique<Published>();
        const fs::path base = p->temp.path();
        write_game(base / "g13", false);
        write_game(base / "g14", true);
        p->www = base / "www";
        Output a = run({TOOL, "pack", "--game-folder", (base / "g13").string(), "--version", "1.3.0",
                        "--secret-key", fixture("release.secret"), "--out", (base / "www13").string()});
        EXPECT_EQ(a.status, 0) << a.err;
        Output b = run({TOOL, "pack", "--game-folder", (base / "g14").string(), "--version", "1.4.0",
                        "--secret-key", fixture("release.secret"), "--out", p->www.string(), "--set-current",
                        "--delta-from", (base / "www13/updates/linux/ZorvanTest-1.3.0-full.nupkg").string()});
        EXPECT_EQ(b.status, 0) << b.err;
        return p;
    }();
    return *made;
}

struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& releases)> arrange;
    bool refused;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class DeltaRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DeltaRefusal, ReasonReachesTheUpdaterLog) {
    const RefusalCase& c = GetParam();
    test::TempDir temp;
    const fs::path www = temp.path() / "www";
    fs::copy(published().www, www, fs::copy_options::recursive);
    const fs::path zip = temp.path() / "Zorvan.zip";
    Output made = run({TOOL, "portable", "--game-folder", (published().temp.path() / "g13").string(),
                       "--version", "1.3.0", "--out", zip.string(), "--updater", UPDATER});
    ASSERT_EQ(made.status, 0) << made.err;
    Output unzipped = run({"unzip", "-q", zip.string(), "-d", temp.path().string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    const fs::path root = temp.path() / "Zorvan";
    c.arrange(root, www / "updates" / "linux");

    auto server = serve_on_port(TOOL, www, TEST_PORT, temp.path());
    ASSERT_TRUE(server) << "could not serve on port " << TEST_PORT;
    VirtualDisplay display(temp.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path game_log = temp.path() / "game.log";
    Output launched =
        run({(root / "game" / "Zorvan").string()},
            {{"DISPLAY", display.name()}, {"ZORVAN_GAME_LOG", game_log.string()}}, std::chrono::seconds(120));
    EXPECT_EQ(launched.status, 0) << launched.err;
    const fs::path updater_log = root / "updater.log";
    ASSERT_TRUE(wait_for_text(game_log, "version=1.x", std::chrono::seconds(120)))
        << (fs::exists(updater_log) ? read_file(updater_log) : std::string("no updater.log"));
    server->stop();

    nlohmann::json manifest = nlohmann::json::parse(read_file(www / "updates/linux/1.4.0.json"));
    using Digests = std::map<std::string, std::string>;
    EXPECT_EQ(test::file_digests(root / "game"), manifest["files"].get<Digests>());
    const std::string requests = server->err();
    EXPECT_TRUE(contains(requests, "GET /updates/linux/" + DELTA)) << requests;
    EXPECT_EQ(contains(requests, "GET /updates/linux/" + FULL), c.refused) << requests;

    const std::string log = read_file(updater_log);
    const std::size_t at = log.find(LOGGED);
    if (c.refused) {
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t end = log.find('\n', at);
        EXPECT_GT(end, at + LOGGED.size()) << "an empty reason: " << log;
    } else {
        EXPECT_EQ(at, std::string::npos) << "a stale reason was logged again: " << log;
    }
    EXPECT_FALSE(fs::exists(root / "packages" / NOTE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaRefusal,
    ::testing::Values(
        // Signed again after the damage: the download passes its SHA-256 test, the rebuild refuses.
        RefusalCase{"DamagedButSigned",
                    [](const fs::path&, const fs::path& releases) {
                        std::string bytes = read_file(releases / DELTA);
                        for (std::size_t i = bytes.size() / 2;
                             i < bytes.size() / 2 + 4096 && i < bytes.size(); ++i)
                            bytes[i] = static_cast<char>(~bytes[i]);
                        test::replace_signed_asset(releases, "1.4.0", DELTA, bytes);
                    },
                    true},
        RefusalCase{"HonestDeltaRemovesAStaleNote",
                    [](const fs::path& root, const fs::path&) {
                        write_file(root / "packages" / NOTE, "from an earlier attempt\n");
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::tools_test
