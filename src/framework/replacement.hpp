#pragma once
// Replacing <root>/game with a staged tree so that a kill at any moment leaves a state the next
// updater run or the next launcher start completes: an atomic exchange where the file system has one;
// otherwise a journal and entry-by-entry moves inside game/, which is never renamed itself and always
// holds a startable launcher (the old one is replaced last, by one rename over it).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvan::framework {

inline constexpr const char* STAGING_PREFIX = ".staging-";
inline constexpr const char* PREVIOUS_PREFIX = ".previous-";
inline constexpr const char* JOURNAL_FILE_NAME = ".updater-journal";

struct ReplaceOptions {
    bool use_journal = false;                          // skip the atomic exchange
    std::function<void(std::string_view)> log;         // progress lines; may be empty
    std::function<void(std::string_view)> checkpoint;  // test builds only: a named point to stop at
};

struct RecoveryOutcome {
    bool game_changed = false;  // entries of game/ were moved: a launcher running from it is stale
};

// True when the root shows a journal or a leftover staging or previous folder.
bool needs_recovery(const std::filesystem::path& root);

// For the holder of the root's lock: completes (or, where it cannot, rolls back) a replacement
// recorded in the journal, then removes every leftover staging and previous folder.
std::expected<RecoveryOutcome, std::string> recover_installation(const std::filesystem::path& root,
                                                                 const ReplaceOptions& options = {});

// Makes the staged tree the game folder. `kept_launcher` is the installed launcher's file name, which
// stays in game/ until the new `launcher` takes its place. On failure the game folder holds the old
// tree and `staging` is removed or left for recovery.
std::expected<void, std::string> replace_game_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& staging,
                                                     const std::string& kept_launcher,
                                                     const std::string& launcher,
                                                     const ReplaceOptions& options = {});

// The launcher's side, run first at start-up: when the installation that `executable` lies in needs
// recovery, takes the root's lock (waiting only while a journal shows a replacement under way) and
// recovers. Errors are swallowed: the start-up goes on and reports what it then finds.
RecoveryOutcome recover_at_startup(const std::filesystem::path& executable);

}  // namespace zorvan::framework
