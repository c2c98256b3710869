#include "framework/startup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/ascii.hpp"

namespace zorvan::framework {

namespace {

constexpr std::string_view LIFECYCLE_EVENTS[] = {"--app-installed", "--app-updated", "--app-obsolete",
                                                 "--app-uninstall"};

}  // namespace

bool is_lifecycle_invocation(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return false;
    for (std::string_view event : LIFECYCLE_EVENTS) {
        if (equals_ignoring_ascii_case(arguments[0], event)) return true;
    }
    return false;
}

// Pending packages are never applied here, whatever the options say: updating is the caller's decision.
void run_startup_hook(const std::vector<std::string>& arguments, StartupHookOptions) {
    if (!is_lifecycle_invocation(arguments)) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Before any thread or window exists; static destructors and atexit handlers are skipped on purpose.
    std::_Exit(0);
}

}  // namespace zorvan::framework
