#pragma once
// The installation the launcher insists on.
#include <string_view>

#include "framework/installation.hpp"

namespace zorvan::update {

inline constexpr const char* GAME_EXE = "ZorvanGame.exe";
inline constexpr const char* PORTABLE_MARKER = framework::PORTABLE_FILE_NAME;
inline constexpr std::string_view APP_ID = "ZorvanTest";
inline constexpr const char* PACKAGES_DIR = framework::PACKAGES_FOLDER_NAME;

}  // namespace zorvan::update
