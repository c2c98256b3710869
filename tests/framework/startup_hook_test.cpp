#include "framework/startup_hook.hpp"

#include <gtest/gtest.h>

namespace zorvan::framework {
namespace {

TEST(StartupHook, RecognisesLifecycleEventsWithAFurtherArgument) {
    using Args = std::vector<std::string>;
    for (const Args& args : {Args{"--app-installed", "1.4.0"}, Args{"--APP-UPDATED", "1.4.0"},
                             Args{"--App-Obsolete", "x", "y"}, Args{"--app-uninstall", ""}}) {
        EXPECT_TRUE(is_lifecycle_invocation(args)) << args[0];
    }
    for (const Args& args :
         {Args{}, Args{"--app-installed"}, Args{"--app-install", "1"}, Args{"1.4.0", "--app-updated"},
          Args{"--app-updated=1", "x"}, Args{"app-updated", "x"}, Args{"--app-updat\xc3\x89", "x"}}) {
        EXPECT_FALSE(is_lifecycle_invocation(args)) << (args.empty() ? "(none)" : args[0]);
    }
}

TEST(StartupHook, ReturnsForAnOrdinaryLaunch) {
    run_startup_hook({});
    run_startup_hook({"--app-updated"});
    run_startup_hook({"--verbose", "--app-updated"});
    SUCCEED();
}

TEST(StartupHookDeathTest, ExitsWithStatusZeroForALifecycleEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_startup_hook({"--App-Installed", "1.4.0"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_startup_hook({"--app-uninstall", "1.4.0"}),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvan::framework
