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

#ifdef _WIN32
// Windows neither replaces nor removes the file of a running program, and moving it away would
// leave game/ without a launcher for a moment. So a journal found by the launcher inside game/ is
// the updater's to complete once this process has ended; the updater then starts the launcher in
// place with the same arguments. False when there is nothing to hand over or no updater to take it.
bool hand_over_to_updater(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments) {
    const std::filesystem::path game = executable.lexically_normal().parent_path();
    if (game.filename() != GAME_FOLDER_NAME) return false;
    const std::filesystem::path root = game.parent_path();
    const std::filesystem::path journal = root / JOURNAL_FILE_NAME;
    const std::filesystem::path updater = root / UPDATER_FILE_NAME;
    if (platform::file_kind(journal) == platform::FileKind::missing ||
        platform::file_kind(updater) != platform::FileKind::regular)
        return false;
    {
        // An updater still at work finishes by itself and starts the new launcher.
        auto lock = platform::lock_exclusive(root);
        if (!lock || platform::file_kind(journal) == platform::FileKind::missing) return false;
    }
    platform::ProcessStart start;
    start.program = updater;
    start.arguments = {"recover",
                       "--root",
                       platform::to_utf8(root),
                       "--waitPid",
                       std::to_string(platform::current_process_id()),
                       "--silent",
                       "--restart"};
    if (!arguments.empty()) {
        start.arguments.push_back("--");
        start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    }
    start.working_directory = root;
    start.own_session = true;
    start.hide_window = true;
    start.unicode_environment = true;
    return platform::start_process(start).has_value();
}
#endif

// A replacement cut off by a kill is finished before anything reads the installation. When that
// moved files of the game folder, this process runs stale code from a path that may be gone, so the
// launcher now in place takes over with the same arguments.
void complete_interrupted_replacement(const std::vector<std::string>& arguments) {
    auto executable = platform::executable_path();
    if (!executable) return;
#ifdef _WIN32
    if (hand_over_to_updater(*executable, arguments)) end_process();
#endif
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
