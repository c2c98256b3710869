#include "updater/apply.hpp"

#include <optional>

#include "framework/ascii.hpp"
#include "framework/installation.hpp"
#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

namespace fs = std::filesystem;

fs::path absolute_path(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// The root's lock keeps a second updater out; it lasts until this process ends, however it ends.
std::expected<platform::ExclusiveLock, std::string> lock_root(const fs::path& root) {
    if (platform::file_kind(root) != platform::FileKind::directory) {
        return std::unexpected("the installation root " + platform::to_utf8(root) + " is not a folder");
    }
    auto lock = platform::lock_exclusive(root);
    if (!lock)
        return std::unexpected("cannot lock " + platform::to_utf8(root) + ": " + lock.error().message());
    return std::move(*lock);
}

// Other packages are no longer needed once this one is installed; partial downloads are left alone,
// since a launcher may be writing one.
void remove_other_packages(const fs::path& folder, const fs::path& applied, const UpdaterLog& log) {
    std::error_code error;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::error_code status_error;
        if (!it->is_regular_file(status_error) || it->is_symlink(status_error)) continue;
        if (!framework::equals_ignoring_ascii_case(platform::to_utf8(path.extension()), ".nupkg")) continue;
        if (path.filename() == applied.filename()) continue;
        others.push_back(path);
    }
    for (const fs::path& path : others) {
        std::error_code removed = platform::remove_file(path);
        log.line(removed
                     ? "could not remove the package " + platform::to_utf8(path) + ": " + removed.message()
                     : "removed the package " + platform::to_utf8(path));
    }
}

std::expected<void, std::string> replace_installation(const ApplyCommand& command, const fs::path& root,
                                                      const UpdaterSettings& settings, const UpdaterLog& log,
                                                      framework::InstallationRecord& installed) {
    const fs::path package = absolute_path(command.package);
    const fs::path game = root / framework::GAME_FOLDER_NAME;
    if (platform::file_kind(package) != platform::FileKind::regular) {
        return std::unexpected("the package " + platform::to_utf8(package) + " is not a file");
    }
    if (platform::file_kind(game) != platform::FileKind::directory) {
        return std::unexpected("the game folder " + platform::to_utf8(game) + " is missing");
    }
    const fs::path staging = root / (STAGING_PREFIX + std::to_string(platform::current_process_id()));
    log.line("extracting " + platform::to_utf8(package) + " into " + platform::to_utf8(staging));
    auto record = extract_package(package, staging, settings.extract);
    if (record) {
        auto current = framework::read_installation_record(game / framework::RECORD_FILE_NAME);
        if (current && current->id != record->id) {
            record = std::unexpected("the package is for \"" + record->id + "\", the installation is \"" +
                                     current->id + "\"");
        }
    }
    if (record) {
        if (auto swapped = swap_game_folder(root, staging, settings.swap, log); !swapped) {
            record = std::unexpected(swapped.error());
        }
    }
    if (!record) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(record.error());
    }
    installed = std::move(*record);
    log.line("installed " + installed.id + " " + installed.version_text);
    remove_other_packages(absolute_path(command.packages_folder), package, log);
    return {};
}

}  // namespace

int run_apply(const ApplyCommand& command, const UpdaterSettings& settings) {
    const fs::path root = absolute_path(command.root);
    const bool root_exists = platform::file_kind(root) == platform::FileKind::directory;
    const UpdaterLog log(root_exists ? root / LOG_FILE_NAME : fs::path(), !command.silent);
    auto fail = [&](const std::string& reason) {
        log.line("failed, the installation is unchanged: " + reason);
        return EXIT_FAILED;
    };
    log.line("apply " + platform::to_utf8(command.package) + " to " + platform::to_utf8(root));

    if (command.wait_pid) {
        log.line("waiting for process " + std::to_string(*command.wait_pid) + " to end");
        if (!platform::wait_for_process_exit(*command.wait_pid, WAIT_LIMIT)) {
            return fail("process " + std::to_string(*command.wait_pid) + " did not end within 10 minutes");
        }
    }
    auto lock = lock_root(root);
    if (!lock) return fail(lock.error());
    if (auto recovered = recover_installation(root, log); !recovered) return fail(recovered.error());

    framework::InstallationRecord installed;
    if (auto replaced = replace_installation(command, root, settings, log, installed); !replaced) {
        return fail(replaced.error());
    }
    if (!command.restart) {
        log.line("done; not restarting (--norestart)");
        return EXIT_OK;
    }
    platform::ProcessStart start;
    start.program = root / framework::GAME_FOLDER_NAME / platform::path_from_utf8(installed.launcher);
    start.arguments = command.restart_arguments;
    start.working_directory = root / framework::GAME_FOLDER_NAME;
    start.own_session = true;
    auto started = platform::start_process(start);
    if (!started) {
        log.line("updated, but cannot start " + platform::to_utf8(start.program) + ": " +
                 started.error().message());
        return EXIT_FAILED;
    }
    log.line("done; started " + platform::to_utf8(start.program) + " as process " + std::to_string(*started));
    return EXIT_OK;
}

int run_recover(const RecoverCommand& command) {
    const fs::path root = absolute_path(command.root);
    const bool root_exists = platform::file_kind(root) == platform::FileKind::directory;
    const UpdaterLog log(root_exists ? root / LOG_FILE_NAME : fs::path(), !command.silent);
    auto lock = lock_root(root);
    if (!lock) {
        log.line("recovery failed: " + lock.error());
        return EXIT_FAILED;
    }
    if (auto recovered = recover_installation(root, log); !recovered) {
        log.line("recovery failed: " + recovered.error());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace zorvan::updater
