#pragma once
// Replacing <root>/game with a staged tree so that a kill at any moment leaves the old or the new tree:
// an atomic exchange where the file system has one, otherwise a journal that the next run completes.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "updater/log.hpp"

namespace zorvan::updater {

inline constexpr const char* STAGING_PREFIX = ".staging-";
inline constexpr const char* PREVIOUS_PREFIX = ".previous-";
inline constexpr const char* JOURNAL_FILE_NAME = ".updater-journal";

struct SwapOptions {
    bool use_journal = false;                          // skip the atomic exchange (tests of the fallback)
    std::chrono::milliseconds pause_between_steps{0};  // test builds slow the swap down to kill it midway
};

// For the caller holding the root's lock: completes a journal left by an interrupted swap, then removes
// every leftover staging and previous folder.
std::expected<void, std::string> recover_installation(const std::filesystem::path& root,
                                                      const UpdaterLog& log);

// Makes `staging` (a folder in `root`) the game folder and removes the previous game folder.
// On failure the game folder is the previous one and `staging` still exists.
std::expected<void, std::string> swap_game_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& staging,
                                                  const SwapOptions& options, const UpdaterLog& log);

}  // namespace zorvan::updater
