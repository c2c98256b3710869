#pragma once
// Starting the game, and handing a verified package to the framework's updater.
#include <expected>
#include <filesystem>
#include <string>

#include "framework/manager.hpp"
#include "update/constants.hpp"
#include "update/manifest.hpp"

namespace zorvan::update {

// The game in `game_folder`, no arguments, working directory the game folder, never waited for.
std::expected<void, std::string> launch_game(const std::filesystem::path& game_folder);

// Silent, waiting for this process to end, restarting the launcher afterwards, no arguments.
std::expected<void, std::string> apply_update(framework::UpdateManager& manager, const ReleaseAsset& release);

}  // namespace zorvan::update
