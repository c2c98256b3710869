/*
 * Puts a staged tree in the place of the game folder and cleans up after runs that were cut short.
 * swap_game_folder first tries one atomic exchange; where that is not supported, it records the
 * two folder names in a journal and works with renames, each followed by a sync of the root.
 * recover_installation reads such a journal, finishes the renames from what it finds on disk and
 * then deletes leftover folders. Both work on the same names in the root, so they rely on the
 * caller keeping other updaters out.
 */
#include "updater/swap.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/installation.hpp"
#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

namespace fs = std::filesystem;

struct Journal {
    std::string staging;  // names of folders in the root
    std::string previous;
};

// Looks at the entry itself without following it, so a symbolic link whose target is gone still
// counts as existing.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void pause(const SwapOptions& options) {
    if (options.pause_between_steps.count() > 0) std::this_thread::sleep_for(options.pause_between_steps);
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
    if (std::error_code error = platform::sync_path(folder)) {
        return std::unexpected("cannot sync " + platform::to_utf8(folder) + ": " + error.message());
    }
    return {};
}

// Both paths must be direct entries of root, because root is the only folder synced afterwards.
std::expected<void, std::string> rename_synced(const fs::path& from, const fs::path& to,
                                               const fs::path& root) {
    if (std::error_code error = platform::rename_path(from, to)) {
        return std::unexpected("cannot rename " + platform::to_utf8(from) + " to " + platform::to_utf8(to) +
                               ": " + error.message());
    }
    return sync_folder(root);
}

// Removing a previous tree is tidying only: what is left is removed by the next run.
void remove_tree(const fs::path& path, const UpdaterLog& log) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        log.line("could not remove " + platform::to_utf8(path) +
                 " (removed by the next run): " + error.message());
    } else {
        log.line("removed the previous game folder " + platform::to_utf8(path));
    }
}

// The content is synced before the rename and the root after it; in the other order a power cut
// could leave the final name on a file whose content never reached the disk. The names are written
// as single words, for example "staging .staging-12" and "previous .previous-34", so they must not
// contain spaces.
std::expected<void, std::string> write_journal(const fs::path& root, const Journal& journal) {
    const fs::path file = root / JOURNAL_FILE_NAME;
    const fs::path temporary = root / (std::string(JOURNAL_FILE_NAME) + ".tmp");
    const std::string text = "staging " + journal.staging + "\nprevious " + journal.previous + "\n";
    std::FILE* out = platform::open_file(temporary, "wb");
    if (!out) return std::unexpected("cannot create " + platform::to_utf8(temporary));
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose comes first in the expression, so the file is closed even when the write has already
    // failed.
    written = std::fclose(out) == 0 && written;
    if (!written || platform::sync_path(temporary))
        return std::unexpected("cannot write " + platform::to_utf8(temporary));
    // Renamed into place, so the journal is either complete or absent.
    return rename_synced(temporary, file, root);
}

// Reads pairs of words. Unknown keys are skipped and the last of a repeated key wins. A name that
// is missing stays empty, lacks its prefix and makes the journal invalid.
std::optional<Journal> read_journal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Journal journal;
    std::string key, value;
    while (in >> key >> value) {
        if (key == "staging") journal.staging = value;
        if (key == "previous") journal.previous = value;
    }
    // Only names this program writes are accepted, so a damaged journal cannot send us elsewhere.
    bool valid =
        framework::is_plain_file_name(journal.staging) && starts_with(journal.staging, STAGING_PREFIX) &&
        framework::is_plain_file_name(journal.previous) && starts_with(journal.previous, PREVIOUS_PREFIX);
    return valid ? std::optional(journal) : std::nullopt;
}

// Removing a journal that is already gone is not an error, so this step can be repeated.
std::expected<void, std::string> remove_journal(const fs::path& root) {
    std::error_code error;
    fs::remove(root / JOURNAL_FILE_NAME, error);
    if (error) return std::unexpected("cannot remove the journal: " + error.message());
    return sync_folder(root);
}

// Every step can be repeated: a kill at any point leaves a state this function completes next time.
std::expected<void, std::string> complete_journal(const fs::path& root, const Journal& journal) {
    const fs::path game = root / framework::GAME_FOLDER_NAME;
    const fs::path staging = root / journal.staging;
    const fs::path previous = root / journal.previous;
    if (entry_exists(game) && entry_exists(staging) && !entry_exists(previous)) {
        if (auto moved = rename_synced(game, previous, root); !moved) return moved;
    }
    if (!entry_exists(game) && entry_exists(staging)) {
        if (auto moved = rename_synced(staging, game, root); !moved) return moved;
    }
    if (!entry_exists(game) && entry_exists(previous)) {  // the staged tree is gone: roll back
        if (auto moved = rename_synced(previous, game, root); !moved) return moved;
    }
    if (!entry_exists(game))
        return std::unexpected("the game folder is missing and the journal cannot restore it");
    return remove_journal(root);
}

}  // namespace

std::expected<void, std::string> recover_installation(const fs::path& root, const UpdaterLog& log) {
    std::error_code ignored;
    // A temporary journal was never renamed into place, so nothing depends on it. If it cannot be
    // removed, write_journal overwrites it anyway.
    fs::remove(root / (std::string(JOURNAL_FILE_NAME) + ".tmp"), ignored);
    const fs::path journal_file = root / JOURNAL_FILE_NAME;
    // The journal has to be dealt with before the leftovers are deleted: until then a staging or
    // previous folder may be the only complete tree. For the same reason an unreadable journal
    // ends the recovery here, with those folders untouched.
    if (entry_exists(journal_file)) {
        auto journal = read_journal(journal_file);
        if (!journal)
            return std::unexpected("the journal " + platform::to_utf8(journal_file) + " cannot be read");
        log.line("completing the interrupted replacement recorded in " + platform::to_utf8(journal_file));
        if (auto completed = complete_journal(root, *journal); !completed) return completed;
        log.line("completed the interrupted replacement");
    }
    std::error_code error;
    // Collected first and deleted afterwards, because removing entries during the iteration leaves
    // it unspecified what the iterator still returns.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = platform::to_utf8(it->path().filename());
        if (starts_with(name, STAGING_PREFIX) || starts_with(name, PREVIOUS_PREFIX))
            leftovers.push_back(it->path());
    }
    if (error) return std::unexpected("cannot list " + platform::to_utf8(root) + ": " + error.message());
    for (const fs::path& leftover : leftovers) {
        // Unlike remove_tree after a swap, a folder that cannot be removed here is an error for
        // the caller.
        fs::remove_all(leftover, error);
        if (error)
            return std::unexpected("cannot remove the leftover " + platform::to_utf8(leftover) + ": " +
                                   error.message());
        log.line("removed the leftover " + platform::to_utf8(leftover));
    }
    if (!leftovers.empty()) return sync_folder(root);
    return {};
}

std::expected<void, std::string> swap_game_folder(const fs::path& root, const fs::path& staging,
                                                  const SwapOptions& options, const UpdaterLog& log) {
    const fs::path game = root / framework::GAME_FOLDER_NAME;
    if (!options.use_journal) {
        std::error_code error = platform::exchange_paths(staging, game);
        if (!error) {
            // `staging` now holds the previous tree.
            if (auto synced = sync_folder(root); !synced) log.line(synced.error());
            log.line("exchanged " + platform::to_utf8(staging) + " and " + platform::to_utf8(game));
            pause(options);
            remove_tree(staging, log);
            return {};
        }
        // Only "not supported" leads on to the journal. Any other error ends the swap before
        // something has been moved.
        if (error != std::errc::not_supported) {
            return std::unexpected("cannot exchange " + platform::to_utf8(staging) + " and " +
                                   platform::to_utf8(game) + ": " + error.message());
        }
        log.line("no atomic exchange on this file system; replacing with a journal");
    }

    // The journal keeps just the last part of the staging path, and recovery looks for it in root,
    // so staging must be a direct child of root with the staging prefix. Process 4711 gets
    // ".previous-4711" as the name for the old tree.
    const Journal journal{platform::to_utf8(staging.filename()),
                          PREVIOUS_PREFIX + std::to_string(platform::current_process_id())};
    const fs::path previous = root / journal.previous;
    if (auto written = write_journal(root, journal); !written) return written;
    pause(options);
    if (auto moved = rename_synced(game, previous, root); !moved) {
        (void)remove_journal(root);
        return moved;
    }
    pause(options);
    if (auto moved = rename_synced(staging, game, root); !moved) {
        // The old tree goes back under its own name. If that fails as well, the journal is kept,
        // since recovery needs it to find the previous folder.
        if (auto restored = rename_synced(previous, game, root); !restored) {
            return std::unexpected(moved.error() + "; " + restored.error() +
                                   " (the journal restores it next run)");
        }
        (void)remove_journal(root);
        return moved;
    }
    pause(options);
    // The new tree is in place by now, so a journal that cannot be removed is only logged. The
    // next recovery finds the game folder without a staging folder, moves nothing and removes the
    // journal.
    if (auto removed = remove_journal(root); !removed) log.line(removed.error());
    log.line("replaced " + platform::to_utf8(game) + " through the journal");
    pause(options);
    // Comes after the journal's removal: as long as a journal exists, the previous folder may
    // still be needed for a rollback.
    remove_tree(previous, log);
    return {};
}

}  // namespace zorvan::updater
