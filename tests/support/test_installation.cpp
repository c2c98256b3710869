/*
 * Lays out a small installation on disk, with shell scripts or placeholder text wherever no built
 * binary is given. make_installation creates the folders first, then fills in updater, launcher,
 * game and record from its options. launcher_sources is the one list behind both copy_launcher and
 * launcher_files, so an installed folder and a release package get the same launcher files.
 */
#include "test_installation.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "files.hpp"

namespace zorvan::test {

// The version lands inside single quotes in the shell code, so it must not contain one. Output is
// appended: version 1.4.0 started with two arguments adds version=1.4.0, the cwd line and args=2,
// after the lines of earlier runs.
std::string game_script(std::string_view version) {
    return "#!/bin/sh\n"
           "log=\"${ZORVAN_GAME_LOG:-/dev/null}\"\n"
           "printf 'version=%s\\ncwd=%s\\nargs=%s\\n' '" +
           std::string(version) + "' \"$(pwd)\" \"$#\" >> \"$log\"\n";
}

std::string install_record(std::string_view id, std::string_view version, std::string_view launcher) {
    nlohmann::json record{{"id", id}, {"version", version}, {"launcher", launcher}};
    return record.dump() + "\n";
}

// Writes one line per argument, so arguments with spaces stay whole; a run without arguments adds
// no line.
static const char* const UPDATER_SCRIPT =
    "#!/bin/sh\n"
    "log=\"${ZORVAN_UPDATER_LOG:-/dev/null}\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$log\"\n";

const char* const WINDOW_MODULE_FILE = ZORVAN_WINDOW_MODULE_FILE;

namespace {

// Name in the game folder, and the built file.
std::vector<std::pair<std::string, fs::path>> launcher_sources(const fs::path& built_launcher) {
    std::vector<std::pair<std::string, fs::path>> sources{{"Zorvan", built_launcher}};
    const std::string module = WINDOW_MODULE_FILE;
    if (!module.empty()) sources.emplace_back(module, built_launcher.parent_path() / module);
    return sources;
}

}  // namespace

void copy_launcher(const fs::path& built_launcher, const fs::path& game_folder) {
    // copy_file throws when the target exists, so the game folder must not hold these names yet.
    for (const auto& [name, from] : launcher_sources(built_launcher)) fs::copy_file(from, game_folder / name);
}

std::map<std::string, std::string> launcher_files(const fs::path& built_launcher) {
    std::map<std::string, std::string> files;
    for (const auto& [name, from] : launcher_sources(built_launcher)) files[name] = read_file(from);
    return files;
}

TestInstallation make_installation(const fs::path& base, const InstallationOptions& options) {
    TestInstallation inst;
    inst.root = base / "root";
    inst.game = inst.root / "game";
    const std::string launcher_name = options.windows ? "Zorvan.exe" : "Zorvan";
    const fs::path updater = inst.root / (options.windows ? "updater.exe" : "updater");
    inst.launcher = inst.game / launcher_name;
    inst.packages = inst.root / "packages";
    // copy_file does not create parent folders, so these must exist before the copies below.
    fs::create_directories(inst.game);
    fs::create_directories(inst.packages);
    if (options.portable) write_file(inst.root / ".portable", "");
    if (options.updater_binary.empty())
        write_file(updater, UPDATER_SCRIPT, true);
    else
        fs::copy_file(options.updater_binary, updater);
    if (options.launcher_binary.empty())
        write_file(inst.launcher, "placeholder launcher\n", true);
    else if (options.windows)
        fs::copy_file(options.launcher_binary, inst.launcher);
    else
        copy_launcher(options.launcher_binary, inst.game);
    // `game` decides first: when it is false, no game file is written even if game_binary is set.
    if (options.game && !options.game_binary.empty())
        fs::copy_file(options.game_binary, inst.game / "ZorvanGame.exe");
    else if (options.game)
        write_file(inst.game / "ZorvanGame.exe", game_script(options.version), true);
    // The record is written in either case, and its launcher name matches the file created above.
    write_file(inst.game / "install.json", install_record(options.id, options.version, launcher_name));
    return inst;
}

}  // namespace zorvan::test
