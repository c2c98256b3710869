#pragma once
// A portable installation: record, layout and locating it from the running executable.
//
// <root>/.portable, <root>/updater, <root>/packages/, <root>/game/{launcher, game, install.json}
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/entry_names.hpp"
#include "framework/semver.hpp"
#include "platform/platform.hpp"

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

// Reads {"id": ..., "version": ..., "launcher": ...}; the text says what is wrong.
std::expected<InstallationRecord, std::string> read_installation_record(const std::filesystem::path& file);
std::expected<InstallationRecord, std::string> parse_installation_record(std::string_view json);
std::string format_installation_record(const InstallationRecord& record);

// Where an installation lies, from the executable's path alone: nothing in it is read yet, so a
// replacement cut off half-way (record moved aside) can still be found and completed.
struct InstallationLayout {
    std::filesystem::path executable;  // absolute, normalised
    std::filesystem::path root;
    std::filesystem::path game_folder;
    std::filesystem::path packages_folder;
    std::filesystem::path updater;
    bool portable = false;  // a regular file (links followed) named .portable in the root
};

struct Installation : InstallationLayout {
    InstallationRecord record;
};

// The one place that decides where the installation is: the executable's folder must be named
// "game" as the OS compares names (Windows: any case) and have a parent.
std::expected<InstallationLayout, std::string> locate_layout(const std::filesystem::path& executable);

// The layout with its record, which must be valid.
std::expected<Installation, std::string> read_installation(const InstallationLayout& layout);

// locate_layout, then read_installation.
std::expected<Installation, std::string> locate_installation(const std::filesystem::path& executable);

// The running executable as the OS reports it, the path every locating step of this process starts from.
std::expected<std::filesystem::path, std::string> running_executable();

// Starts the launcher `launcher` (the record's name) in the game folder with `arguments`: working
// directory the game folder, in its own session. The updater and the start-up hook both use it.
std::expected<platform::ProcessId, std::string> start_installed_launcher(
    const std::filesystem::path& game_folder, std::string_view launcher,
    const std::vector<std::string>& arguments);

}  // namespace zorvan::framework
