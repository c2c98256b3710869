#include "updater/apply.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "framework/ascii.hpp"
#include "framework/installation.hpp"
#include "framework/package.hpp"
#include "framework/refusal_note.hpp"
#include "framework/replacement.hpp"
#include "framework/update_failure.hpp"
#include "platform/platform.hpp"
#include "updater/log.hpp"

namespace zorvan::updater {

namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& path) {
    return platform::to_utf8(path);
}

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// The root's lock keeps a second updater out; it lasts until this process ends, however it ends.
std::expected<platform::ExclusiveLock, std::string> lock_root(const fs::path& root) {
    if (platform::file_kind(root) != platform::FileKind::directory)
        return std::unexpected("the installation root " + text(root) + " is not a folder");
    auto lock = platform::lock_exclusive(root);
    if (!lock) return std::unexpected("cannot lock " + text(root) + ": " + lock.error().message());
    return std::move(*lock);
}

framework::ReplaceOptions replace_options(const UpdaterSettings& settings, const UpdaterLog& log) {
    framework::ReplaceOptions options;
    options.use_journal = settings.use_journal;
    options.checkpoint = settings.checkpoint;
    options.log = [&log](std::string_view line) { log.line(line); };
    return options;
}

// Once a package is installed no package is needed any more, the applied one included: the next
// delta's base is the game folder itself. Partial downloads are left alone, since a launcher may be
// writing one.
void remove_spent_packages(const fs::path& folder, const UpdaterLog& log) {
    auto names = platform::list_folder(folder);
    if (!names) {
        log.line("cannot list " + text(folder) + " for spent packages: " + names.error().message());
        return;
    }
    for (const fs::path& name : *names) {
        const fs::path path = folder / name;
        if (platform::entry_kind(path) != platform::EntryKind::regular) continue;
        if (!framework::equals_ignoring_ascii_case(text(name.extension()), framework::PACKAGE_SUFFIX)) continue;
        const std::error_code removed = platform::remove_file(path);
        log.line(removed ? "could not remove the package " + text(path) + ": " + removed.message()
                         : "removed the package " + text(path));
    }
}

// How many files below a refused folder are asked about their holders.
constexpr std::size_t HOLDER_QUESTIONS = 256;

// The programs that hold `path` or, for a folder, files below it (links are not followed).
std::vector<std::string> holders_of(const fs::path& path) {
    std::vector<std::string> programs;
    auto note = [&](const fs::path& file) {
        for (std::string& program : platform::programs_holding(file))
            if (std::find(programs.begin(), programs.end(), program) == programs.end())
                programs.push_back(std::move(program));
    };
    note(path);
    std::vector<fs::path> folders;
    if (platform::entry_kind(path) == platform::EntryKind::directory) folders.push_back(path);
    std::size_t asked = 0;
    while (!folders.empty() && asked < HOLDER_QUESTIONS) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        auto names = platform::list_folder(folder);
        if (!names) continue;
        for (const fs::path& name : *names) {
            const fs::path entry = folder / name;
            const platform::EntryKind kind = platform::entry_kind(entry);
            if (kind == platform::EntryKind::directory) folders.push_back(entry);
            if (kind != platform::EntryKind::regular || asked == HOLDER_QUESTIONS) continue;
            ++asked;
            note(entry);
        }
    }
    return programs;
}

// A move or removal refused past the platform's retries: the log names who holds the file, for
// support; the player gets the usual sentence and the next start tries again.
void log_holders(const framework::ReplaceError& error, const UpdaterLog& log) {
    if (!error.held()) return;
    const std::vector<std::string> programs = holders_of(error.path);
    if (programs.empty()) {
        log.line("no program is known to hold " + text(error.path));
        return;
    }
    std::string names;
    for (const std::string& program : programs) names += (names.empty() ? "" : ", ") + program;
    log.line(text(error.path) + " is held by " + names);
}

struct Failure {
    std::string reason;
    bool out_of_space = false;
};

std::expected<framework::InstallationRecord, Failure> replace_installation(const ApplyCommand& command,
                                                                           const fs::path& root,
                                                                           const UpdaterSettings& settings,
                                                                           const UpdaterLog& log) {
    const fs::path package = absolute_path(command.package);
    const fs::path game = root / framework::GAME_FOLDER_NAME;
    if (platform::file_kind(package) != platform::FileKind::regular)
        return std::unexpected(Failure{"the package " + text(package) + " is not a file"});
    if (platform::file_kind(game) != platform::FileKind::directory)
        return std::unexpected(Failure{"the game folder " + text(game) + " is missing"});
    auto current = framework::read_installation_record(game / framework::RECORD_FILE_NAME);
    if (!current) return std::unexpected(Failure{"the installed record cannot be read: " + current.error()});

    // The launcher judged the package by the same reader with the release's version; the file
    // name carries that version, so a package can never install another one.
    ExtractOptions extract;
    extract.package.app_id = current->id;
    extract.package.version = framework::version_from_package_name(text(package.filename()), current->id);
    extract.checkpoint = settings.checkpoint;
    const fs::path staging = framework::new_staging_folder(root);
    log.line("extracting " + text(package) + " into " + text(staging));
    auto record = extract_package(package, staging, extract);
    if (!record) {
        if (std::error_code removed = platform::remove_tree(staging))
            log.line("could not remove " + text(staging) + " (left for the next run): " + removed.message());
        return std::unexpected(Failure{record.error().reason, record.error().out_of_space});
    }
    if (auto replaced = framework::replace_game_folder(root, staging, current->launcher, record->launcher,
                                                       replace_options(settings, log));
        !replaced) {
        log_holders(replaced.error(), log);
        return std::unexpected(Failure{replaced.error().reason});
    }
    log.line("installed " + record->id + " " + record->version.to_string());
    remove_spent_packages(absolute_path(command.packages_folder), log);
    return std::move(*record);
}

std::expected<platform::ProcessId, std::string> start_launcher(const fs::path& root,
                                                               const std::string& launcher,
                                                               const std::vector<std::string>& arguments) {
    return framework::start_installed_launcher(root / framework::GAME_FOLDER_NAME, launcher, arguments);
}

// The caller goes on only once the process is gone; false (logged) when it outlived the limit.
bool wait_for_caller(std::optional<platform::ProcessId> pid, const UpdaterLog& log) {
    if (!pid) return true;
    log.line("waiting for process " + std::to_string(*pid) + " to end");
    if (platform::wait_for_caller_exit(*pid, WAIT_LIMIT)) return true;
    log.line("failed: process " + std::to_string(*pid) + " did not end within 10 minutes");
    return false;
}

}  // namespace

int run_apply(const ApplyCommand& command, const UpdaterSettings& settings) {
    const fs::path root = absolute_path(command.root);
    const bool root_exists = platform::file_kind(root) == platform::FileKind::directory;
    const UpdaterLog log(root_exists ? root / LOG_FILE_NAME : fs::path(), !command.silent);
    log.line("apply " + text(command.package) + " to " + text(root));
    // The launcher has no log of its own; its reasons go here however this run ends.
    for (const std::string& reason : framework::take_delta_refusals(absolute_path(command.packages_folder)))
        log.line("delta refused: " + reason);

    // No silent dead end: the launcher that is in place starts again and finds the note, so the
    // player reads a sentence and the same package is not handed over again on its own.
    auto fail = [&](const Failure& failure) {
        log.line("failed, the installation is unchanged: " + failure.reason);
        if (!root_exists) return EXIT_FAILED;
        const framework::UpdateFailureNote note{failure.out_of_space, text(command.package.filename())};
        if (std::error_code left =
                framework::leave_update_failure(absolute_path(command.packages_folder), note))
            log.line("cannot leave the failure note: " + left.message());
        if (!command.restart) return EXIT_FAILED;
        auto record = framework::read_installation_record(root / framework::GAME_FOLDER_NAME /
                                                          framework::RECORD_FILE_NAME);
        if (!record) {
            log.line("cannot restart the launcher: " + record.error());
            return EXIT_FAILED;
        }
        auto started = start_launcher(root, record->launcher, command.restart_arguments);
        log.line(started ? "restarted the launcher as process " + std::to_string(*started) : started.error());
        return EXIT_FAILED;
    };

    // Nothing is replaced under a launcher that is still there; but the player is never left with
    // nothing: the launcher in place starts again and shows the sentence.
    if (!wait_for_caller(command.wait_pid, log)) return fail({"the launcher did not end"});
    auto lock = lock_root(root);
    if (!lock) return fail({lock.error()});
    if (auto recovered = framework::recover_installation(root, replace_options(settings, log)); !recovered) {
        log_holders(recovered.error(), log);
        return fail({recovered.error().reason});
    }

    auto installed = replace_installation(command, root, settings, log);
    if (!installed) return fail(installed.error());
    if (!command.restart) {
        log.line("done; not restarting (--norestart)");
        return EXIT_OK;
    }
    auto started = start_launcher(root, installed->launcher, command.restart_arguments);
    if (!started) {
        log.line("updated, but " + started.error());
        return EXIT_FAILED;
    }
    log.line("done; started the launcher as process " + std::to_string(*started));
    return EXIT_OK;
}

int run_recover(const RecoverCommand& command, const UpdaterSettings& settings) {
    const fs::path root = absolute_path(command.root);
    const bool root_exists = platform::file_kind(root) == platform::FileKind::directory;
    const UpdaterLog log(root_exists ? root / LOG_FILE_NAME : fs::path(), !command.silent);
    auto restart = [&](std::string_view done) {
        auto record = framework::read_installation_record(root / framework::GAME_FOLDER_NAME /
                                                          framework::RECORD_FILE_NAME);
        if (!record) {
            log.line(std::string(done) + ", but cannot restart the launcher: " + record.error());
            return false;
        }
        auto started = start_launcher(root, record->launcher, command.restart_arguments);
        log.line(started ? std::string(done) + "; started the launcher as process " + std::to_string(*started)
                         : std::string(done) + ", but " + started.error());
        return started.has_value();
    };
    // The launcher that handed the journal over did not end: it is started again without touching
    // the journal, and the new one (whose end can be waited for) hands it over once more.
    if (!wait_for_caller(command.wait_pid, log)) {
        if (command.restart) restart("not recovered");
        return EXIT_FAILED;
    }
    auto lock = lock_root(root);
    if (!lock) {
        log.line("recovery failed: " + lock.error());
        return EXIT_FAILED;
    }
    // A failed recovery starts nothing: the launcher would find the same journal and hand it over
    // again, round and round. The next start by the player tries once more.
    if (auto recovered = framework::recover_installation(root, replace_options(settings, log)); !recovered) {
        log.line("recovery failed: " + recovered.error().reason);
        log_holders(recovered.error(), log);
        return EXIT_FAILED;
    }
    if (!command.restart) return EXIT_OK;
    return restart("recovered") ? EXIT_OK : EXIT_FAILED;
}

}  // namespace zorvan::updater
