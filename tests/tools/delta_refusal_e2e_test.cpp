// Why a delta was refused, end to end: the launcher built for tests refuses a correctly signed but
// damaged delta, falls back to the full package, and the updater it starts logs the reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "e2e_support.hpp"

namespace zorvan::tools_test {
namespace {

const std::string DELTA = "ZorvanTest-1.4.0-delta_1.3.0.nupkg";
const std::string FULL = "ZorvanTest-1.4.0-full.nupkg";
// File in the installation's packages folder; the test demands that it is gone after the update,
// whether the delta was refused or not.
const std::string NOTE = "delta-refused";
// Text searched for in updater.log; whatever follows it on the same line counts as the reason.
const std::string LOGGED = "delta refused: ";

// A changed asset whose new bytes the delta must carry, so damage in its middle cannot go unseen.
void write_game(const fs::path& folder, bool newer) {
    write_launcher_and_game(folder, "1.x");
    std::string asset = noise(4 << 20, 1);
    // Replaces 256 KiB at offset 1 MiB with as many new bytes, so the asset stays 4 MiB long and
    // the rest of it matches 1.3.0.
    if (newer) asset.replace(1 << 20, 256 << 10, noise(256 << 10, 2));
    write_file(folder / "data" / "assets.pak", asset);
    write_file(folder / "data" / "level1.txt", newer ? "level 1.4.0\n" : "level 1.3.0\n");
}

struct Published {
    test::TempDir temp;
    fs::path www;
};

Published& published() {
    // Built on the first call and then shared by later calls in the process, so a case must change
    // only its own copy. The checks inside are EXPECT, since ASSERT cannot be used in a lambda
    // that returns a value.
    static const std::unique_ptr<Published> made = [] {
        auto p = std::make_unique<Published>();
        const fs::path base = p->temp.path();
        write_game(base / "g13", false);
        write_game(base / "g14", true);
        p->www = base / "www";
        Output a = pack(base / "g13", "1.3.0", base / "www13");
        EXPECT_EQ(a.status, 0) << a.err;
        Output b = pack(base / "g14", "1.4.0", p->www,
                        {"--set-current", "--delta-from",
                         (base / "www13/updates/linux/ZorvanTest-1.3.0-full.nupkg").string()});
        EXPECT_EQ(b.status, 0) << b.err;
        return p;
    }();
    return *made;
}

struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& releases)> arrange;
    // Decides both whether the full package must be requested and whether updater.log must hold a
    // reason.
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
    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install_portable(published().temp.path() / "g13", "1.3.0", temp.path(), root));
    // Runs after the installation and before the launch, so the launcher meets the changed state.
    // It is called without a null test: every case must supply a function, or std::function
    // throws.
    ASSERT_NO_FATAL_FAILURE(c.arrange(root, www / "updates" / "linux"));
    LauncherRun launch(temp.path());
    ASSERT_NO_FATAL_FAILURE(launch.update(www, root, "version=1.x"));
    const std::string requests = launch.stop_server();

    EXPECT_EQ(test::file_digests(root / "game"), release_files(www, "1.4.0"));
    // Expected in both cases, because a refusal here follows the download of the delta.
    EXPECT_TRUE(contains(requests, "GET /updates/linux/" + DELTA)) << requests;
    EXPECT_EQ(contains(requests, "GET /updates/linux/" + FULL), c.refused) << requests;

    const std::string log = read_file(root / "updater.log");
    const std::size_t at = log.find(LOGGED);
    if (c.refused) {
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t end = log.find('\n', at);
        // At least one character must stand between the prefix and the line's end. The prefix has
        // 15 characters, so with `at` 40 a newline at 55 fails and one at 56 passes.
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
                        // Inverts up to 4096 bytes from the middle; the second bound stops the
                        // loop at the end of a short file. A complement differs from its byte in
                        // every bit, so no byte keeps its value by chance.
                        for (std::size_t i = bytes.size() / 2;
                             i < bytes.size() / 2 + 4096 && i < bytes.size(); ++i)
                            bytes[i] = static_cast<char>(~bytes[i]);
                        test::replace_signed_asset(releases, "1.4.0", DELTA, bytes);
                    },
                    true},
        RefusalCase{"HonestDeltaRemovesAStaleNote",
                    [](const fs::path& root, const fs::path&) {
                        // Planted before the launch: were it left in place or taken for this
                        // update's result, the checks on the log or on the file would fail.
                        write_file(root / "packages" / NOTE, "from an earlier attempt\n");
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::tools_test
