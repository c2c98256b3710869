/*
 * Checks which command lines make the start-up hook end the process and which let the program go
 * on. Calls that must return run in the test process itself, while those that must exit run as
 * death tests in a child. The recovery test builds a small installation on disk and gives the hook
 * the launcher's path to locate it by.
 */
#include "framework/startup_hook.hpp"

#include <gtest/gtest.h>

#include "framework/replacement.hpp"
#include "platform/platform.hpp"
#include "scratch_folder.hpp"

namespace zorvan::framework {
namespace {

TEST(StartupHook, RecognisesLifecycleEventsWithAFurtherArgument) {
    using Args = std::vector<std::string>;
    // Case is ignored, and the further argument may even be empty.
    for (const Args& args : {Args{"--app-installed", "1.4.0"}, Args{"--APP-UPDATED", "1.4.0"},
                             Args{"--App-Obsolete", "x", "y"}, Args{"--app-uninstall", ""}}) {
        EXPECT_TRUE(is_lifecycle_invocation(args)) << args[0];
    }
    // The event must come first, match in full and have an argument after it. Only ASCII letters
    // fold, so the last name, ending in a UTF-8 letter, matches nothing.
    for (const Args& args :
         {Args{}, Args{"--app-installed"}, Args{"--app-install", "1"}, Args{"1.4.0", "--app-updated"},
          Args{"--app-updated=1", "x"}, Args{"app-updated", "x"}, Args{"--app-updat\xc3\x89", "x"}}) {
        EXPECT_FALSE(is_lifecycle_invocation(args)) << (args.empty() ? "(none)" : args[0]);
    }
}

TEST(StartupHook, ReturnsForAnOrdinaryLaunch) {
    // Had the hook exited here, the test process would end before SUCCEED.
    run_startup_hook({});
    run_startup_hook({"--app-updated"});
    run_startup_hook({"--verbose", "--app-updated"});
    SUCCEED();
}

TEST(StartupHookDeathTest, ExitsWithStatusZeroForALifecycleEvent) {
    // This style starts the test binary anew for the child instead of continuing from a bare fork,
    // which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_startup_hook({"--App-Installed", "1.4.0"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_startup_hook({"--app-uninstall", "1.4.0"}),
                ::testing::ExitedWithCode(0), "");
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

struct RecoveryCase {
    const char* folder;  // the launcher's folder inside the root
    bool recovers;
};

// The leftover of a cut-off update is cleared by the start-up wherever the installation is located,
// also from a folder Windows names "game" in another case.
TEST(StartupHook, ClearsLeftoversOfTheInstallationItLocates) {
    // "games" is the control: the leftover must stay when the launcher's folder is not the game
    // folder.
    const RecoveryCase cases[] = {{"game", true}, {"GAME", WINDOWS}, {"games", false}};
    for (const RecoveryCase& c : cases) {
        framework_test::ScratchFolder temp;
        const std::filesystem::path root = temp.path() / "Zorvan";
        const std::filesystem::path leftover = root / (std::string(STAGING_PREFIX) + "7");
        framework_test::write_text(root / c.folder / "install.json",
                                   framework_test::record_text("ZorvanTest", "1.4.0", "Zorvan"));
        framework_test::write_text(leftover / "data" / "level1.txt", "half extracted");
        // Makes sure the leftover is recognised before the start-up, as its removal would
        // otherwise prove nothing.
        ASSERT_TRUE(needs_recovery(root));

        run_startup_hook({"--verbose"}, root / c.folder / "Zorvan");
        EXPECT_EQ(platform::entry_kind(leftover) == platform::EntryKind::missing, c.recovers) << c.folder;
        EXPECT_EQ(platform::entry_kind(root / c.folder / "install.json"), platform::EntryKind::regular);
    }
}

}  // namespace
}  // namespace zorvan::framework
