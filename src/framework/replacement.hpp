#pragma once
// Replacing <root>/game with a staged tree so that a kill at any moment leaves a state the next
// updater run or the next launcher start completes: an atomic exchange where the file system has one;
// otherwise a journal and entry-by-entry moves inside game/, which is never renamed itself and always
// holds a startable launcher (the old one is replaced last, by one rename over it).
//
// A link (symbolic link, junction, any reparse point) at the top of game/ is the player's: one whose
// name the package does not hold stays where it is, never followed or moved; one whose name it holds
// is removed as a link before the package's entry moves in.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvan::framework {

inline constexpr const char* STAGING_PREFIX = ".staging-";
inline constexpr const char* PREVIOUS_PREFIX = ".previous-";
inline constexpr const char* JOURNAL_FILE_NAME = ".updater-journal";
// Staging and previous folders are named prefix + this many characters at most (of 0-9 and a-z).
inline constexpr std::size_t WORK_FOLDER_SUFFIX_ROOM = 2;
// The longest file name component most file systems hold (NTFS, ext4: 255 units).
inline constexpr std::size_t NAME_COMPONENT_LIMIT = 255;

struct ReplaceOptions {
    bool use_journal = false;                          // skip the atomic exchange
    std::function<void(std::string_view)> log;         // progress lines; may be empty
    // Test builds only: a named point to stop at. A std::exception thrown from it fails the step
    // there, as a refused rename would.
    std::function<void(std::string_view)> checkpoint;
};

struct ReplaceError {
    std::string reason;
    std::filesystem::path path;  // the entry a move or removal was refused for, when one was
    std::error_code code;

    ReplaceError() = default;
    ReplaceError(std::string text) : reason(std::move(text)) {}  // a reason alone converts
    ReplaceError(std::string text, std::filesystem::path where, std::error_code error)
        : reason(std::move(text)), path(std::move(where)), code(error) {}

    // Refused past the platform's retries: most likely another program holds `path` (or a file below it).
    bool held() const { return !path.empty() && code == std::errc::permission_denied; }
};

struct RecoveryOutcome {
    bool game_changed = false;  // entries of game/ were moved: a launcher running from it is stale
};

// True when the root shows a journal or a leftover staging or previous folder.
bool needs_recovery(const std::filesystem::path& root);

// For the holder of the root's lock: completes (or, where it cannot, rolls back) a replacement
// recorded in the journal, then removes the leftover staging and previous folders. A leftover that
// cannot be removed is logged and left for the next run; only a journal that cannot be read or
// completed is an error.
std::expected<RecoveryOutcome, ReplaceError> recover_installation(const std::filesystem::path& root,
                                                                  const ReplaceOptions& options = {});

// A staging folder name in the root that nothing uses yet (short, so deep packages fit).
std::filesystem::path new_staging_folder(const std::filesystem::path& root);

// Whether an entry of a package (its path inside the game folder) can be written below `root`: its
// staged path (root / staging name / entry) and final path (root / "game" / entry) within the
// platform's path limit, counted in the platform's units, and each of its components within
// NAME_COMPONENT_LIMIT. The error says which path and by how much.
std::expected<void, std::string> check_entry_room(const std::filesystem::path& root,
                                                  const std::filesystem::path& entry);

// The same for every entry of a package: a root that cannot hold one of them cannot be updated.
std::expected<void, std::string> package_fits_root(const std::filesystem::path& root,
                                                   const std::vector<std::filesystem::path>& entries);

// Makes the staged tree the game folder. `kept_launcher` is the installed launcher's file name, which
// stays in game/ until the new `launcher` takes its place. On failure the game folder holds the old
// tree and `staging` is removed, or (when the journal could not be completed either way) everything
// is left for recovery.
std::expected<void, ReplaceError> replace_game_folder(const std::filesystem::path& root,
                                                      const std::filesystem::path& staging,
                                                      const std::string& kept_launcher,
                                                      const std::string& launcher,
                                                      const ReplaceOptions& options = {});

// The launcher's side, run first at start-up: when the installation that `executable` lies in needs
// recovery, takes the root's lock (waiting only while a journal shows a replacement under way) and
// recovers. Errors are swallowed: the start-up goes on and reports what it then finds.
RecoveryOutcome recover_at_startup(const std::filesystem::path& executable);

}  // namespace zorvan::framework
