#pragma once
// Temporary portable installations and the launcher files copied into them.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zorvan::test {

namespace fs = std::filesystem;

struct InstallationOptions {
    std::string version = "1.4.0";
    std::string id = "ZorvanTest";
    bool portable = true;
    bool game = true;
    fs::path launcher_binary;  // copied to game/Zorvan with copy_launcher; empty: a placeholder file
    fs::path updater_binary;   // copied to updater; empty: a script that logs its arguments
    fs::path game_binary;      // copied to game/ZorvanGame.exe; empty: the game script
    // Windows names: game/Zorvan.exe (copied alone: no window module), updater.exe, and the record's
    // launcher "Zorvan.exe".
    bool windows = false;
};

// <base>/root/{.portable, updater, packages/, game/{Zorvan, ZorvanGame.exe, install.json}}.
// The game and the placeholder updater append to the files named by ZORVAN_GAME_LOG and
// ZORVAN_UPDATER_LOG.
struct TestInstallation {
    fs::path root;
    fs::path game;
    fs::path launcher;
    fs::path packages;
};
TestInstallation make_installation(const fs::path& base, const InstallationOptions& options = {});

// The launcher's window module file, found beside a built launcher; empty when the build has none.
extern const char* const WINDOW_MODULE_FILE;
// Copies a built launcher into a game folder as Zorvan, with its window module beside it (the
// launcher loads it from its own folder when it needs a window).
void copy_launcher(const fs::path& built_launcher, const fs::path& game_folder);
// The files copy_launcher writes, by name in the game folder, for release packages.
std::map<std::string, std::string> launcher_files(const fs::path& built_launcher);

// The game script, recording version, working directory and argument count.
std::string game_script(std::string_view version);
std::string install_record(std::string_view id, std::string_view version,
                           std::string_view launcher = "Zorvan");

}  // namespace zorvan::test
