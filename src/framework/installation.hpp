#pragma once
// A portable installation: record, layout and locating it from the running executable.
//
// <root>/.portable, <root>/updater, <root>/packages/, <root>/game/{launcher, game, install.json}
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/semver.hpp"

namespace zorvan::framework {

inline constexpr const char* GAME_FOLDER_NAME = "game";
inline constexpr const char* RECORD_FILE_NAME = "install.json";
inline constexpr const char* PORTABLE_FILE_NAME = ".portable";
inline constexpr const char* PACKAGES_FOLDER_NAME = "packages";
inline constexpr std::string_view PACKAGE_SUFFIX = ".nupkg";
#ifdef _WIN32
inline constexpr const char* UPDATER_FILE_NAME = "updater.exe";
#else
inline constexpr const char* UPDATER_FILE_NAME = "updater";
#endif

struct InstallationRecord {
    std::string id;
    SemVer version;
    std::string launcher;  // file name of the launcher inside the game folder
};

// Not empty, not "." or "..", and free of slash, backslash, colon and NUL: a name that stays in its folder.
bool is_plain_file_name(std::string_view name);

// Reads {"id": ..., "version": ..., "launcher": ...}; the text says what is wrong.
std::expected<InstallationRecord, std::string> read_installation_record(const std::filesystem::path& file);
std::expected<InstallationRecord, std::string> parse_installation_record(std::string_view json);
std::string format_installation_record(const InstallationRecord& record);

struct Installation {
    std::filesystem::path root;
    std::filesystem::path game_folder;
    std::filesystem::path packages_folder;
    std::filesystem::path updater;
    InstallationRecord record;
    bool portable = false;  // anything named .portable in the root
};

// From the executable's path: its folder must be named "game" and hold a valid record.
std::expected<Installation, std::string> locate_installation(const std::filesystem::path& executable);

}  // namespace zorvan::framework
