#include "framework/startup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/ascii.hpp"
#include "framework/installation.hpp"
#include "framework/replacement.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

constexpr std::string_view LIFECYCLE_EVENTS[] = {"--app-installed", "--app-updated", "--app-obsolete",
                                                 "--app-uninstall"};

[[noreturn]] void end_process() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Before any thread or window exists; static destructors and atexit handlers are skipped on purpose.
    std::_Exit(0);
}

// A replacement cut off by a kill is finished before anything reads the installation. When that
// moved files of the game folder, this process runs stale code from a path that may be gone, so the
// launcher now in place takes over with the same arguments.
void complete_interrupted_replacement(const std::vector<std::string>& arguments) {
    auto executable = platform::executable_path();
    if (!executable) return;
    if (!recover_at_startup(*executable).game_changed) return;
    const std::filesystem::path game = executable->parent_path();
    auto record = read_installation_record(game / RECORD_FILE_NAME);
    if (!record) return;
    platform::ProcessStart start;
    start.program = game / record->launcher;
    start.arguments = arguments;
    start.working_directory = game;
    if (platform::start_process(start)) end_process();
}

}  // namespace

bool is_lifecycle_invocation(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return false;
    for (std::string_view event : LIFECYCLE_EVENTS) {
        if (equals_ignoring_ascii_case(arguments[0], event)) return true;
    }
    return false;
}

// Pending packages are never applied here, whatever the options say: updating is the caller's decision.
void run_startup_hook(const std::vector<std::string>& arguments) {
    complete_interrupted_replacement(arguments);
    if (is_lifecycle_invocation(arguments)) end_process();
}

}  // namespace zorvan::framework
