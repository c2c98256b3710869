#pragma once
// The installation the launcher insists on.
#include <string_view>

namespace zorvan::update {

inline constexpr const char* GAME_EXE = "ZorvanGame.exe";
inline constexpr const char* PORTABLE_MARKER = ".portable";
inline constexpr std::string_view APP_ID = "ZorvanTest";
inline constexpr const char* PACKAGES_DIR = "packages";

}  // namespace zorvan::update
