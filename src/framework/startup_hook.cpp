#include "framework/startup_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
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
bool hand_over_to_updater(const InstallationLayout& layout, const std::vector<std::string>& arguments) {
    const std::filesystem::path journal = layout.root / JOURNAL_FILE_NAME;
    if (platform::entry_kind(journal) == platform::EntryKind::missing ||
        platform::file_kind(layout.updater) != platform::FileKind::regular)
        return false;
    {
        // An updater still at work finishes by itself and starts the new launcher.
        auto lock = platform::lock_exclusive(layout.root);
        if (!lock || platform::entry_kind(journal) == platform::EntryKind::missing) return false;
    }
    platform::ProcessStart start;
    start.program = layout.updater;
    start.arguments = {"recover",
                       "--root",
                       platform::to_utf8(layout.root),
                       "--waitPid",
                       std::to_string(platform::current_process_id()),
                       "--silent",
                       "--restart"};
    if (!arguments.empty()) {
        start.arguments.push_back("--");
        start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    }
    start.working_directory = layout.root;
    start.own_session = true;
    start.hide_window = true;
    start.unicode_environment = true;
    return platform::start_process(start).has_value();
}
#endif

// A replacement cut off by a kill is finished before anything reads the installation. When that
// moved files of the game folder, this process runs stale code from a path that may be gone, so the
// launcher now in place takes over with the same arguments.
void complete_interrupted_replacement(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& executable) {
    std::filesystem::path path = executable;
    if (path.empty()) {
        auto reported = running_executable();
        if (!reported) return;
        path = std::move(*reported);
    }
    // Outside an installation there is nothing to recover; the update attempt says so later.
    auto layout = locate_layout(path);
    if (!layout) return;
#ifdef _WIN32
    if (hand_over_to_updater(*layout, arguments)) end_process();
#endif
    if (!recover_before_start(*layout).game_changed) return;
    auto record = read_installation_record(layout->game_folder / RECORD_FILE_NAME);
    if (!record) {
        std::fprintf(stderr, "Error: after recovery: %s\n", record.error().c_str());
        return;
    }
    auto started = start_installed_launcher(layout->game_folder, record->launcher, arguments);
    if (started) end_process();
    std::fprintf(stderr, "Error: after recovery: %s\n", started.error().c_str());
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
void run_startup_hook(const std::vector<std::string>& arguments, const std::filesystem::path& executable) {
    complete_interrupted_replacement(arguments, executable);
    if (is_lifecycle_invocation(arguments)) end_process();
}

RecoveryOutcome recover_before_start(const InstallationLayout& layout) {
    try {
        if (!needs_recovery(layout.root)) return {};
        // A journal means a replacement is under way or was cut off: wait for its updater, if any.
        // Leftovers alone may be an updater still extracting: leave them to it.
        std::optional<platform::ExclusiveLock> lock;
        if (platform::entry_kind(layout.root / JOURNAL_FILE_NAME) != platform::EntryKind::missing) {
            auto held = platform::lock_exclusive(layout.root);
            if (!held) {
                std::fprintf(stderr, "Error: cannot lock %s for recovery: %s\n",
                             platform::to_utf8(layout.root).c_str(), held.error().message().c_str());
                return {};
            }
            lock = std::move(*held);
        } else {
            auto held = platform::try_lock_exclusive(layout.root);
            if (!held || !*held) return {};
            lock = std::move(**held);
        }
        auto recovered = recover_installation(layout.root);
        if (recovered) return *recovered;
        std::fprintf(stderr, "Error: recovery of %s: %s\n", platform::to_utf8(layout.root).c_str(),
                     recovered.error().reason.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Error: recovery: %s\n", error.what());
    }
    return {};
}

}  // namespace zorvan::framework
