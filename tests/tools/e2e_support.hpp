#pragma once
// The steps the tools' end-to-end tests share: a game folder, a player's portable installation, and
// the installed launcher run against a server on the test origin until the game starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace zorvan::tools_test {

using test::read_file;
using test::write_file;

inline const std::string TOOL = ZORVAN_RELEASE_TOOL;
inline const std::string LAUNCHER = ZORVAN_LAUNCHER_BINARY;
inline const std::string UPDATER = ZORVAN_UPDATER_BINARY;
// The origin baked into the test build: https://localhost:48443.
constexpr int TEST_PORT = 48443;

// A game folder with the launcher built for tests and the game script, which logs "version=`logged`".
void write_launcher_and_game(const fs::path& folder, const std::string& logged);

// `pack` of `game` as `version` into `out`, signed with the fixture's release key.
Output pack(const fs::path& game, const std::string& version, const fs::path& out,
            const std::vector<std::string>& more = {});

// The portable ZIP of `game` as `version`, unzipped into `folder` as a player would; `root` is the
// installation's root. Call it through ASSERT_NO_FATAL_FAILURE.
void install_portable(const fs::path& game, const std::string& version, const fs::path& folder,
                      fs::path& root);

// XORs the byte at `at` of `file` with `bits`.
void flip_byte(const fs::path& file, std::size_t at, unsigned char bits);

// One launch of an installed launcher, with the server it talks to and the display it draws on. Both
// stay up until the run ends: the launcher the updater starts again may still be at work while the
// test checks. Logs go to `log_dir`. Call the steps through ASSERT_NO_FATAL_FAILURE.
class LauncherRun {
public:
    explicit LauncherRun(fs::path log_dir) : log_dir_(std::move(log_dir)) {}

    // The release tool serving `www` on the test origin.
    void serve(const fs::path& www);
    // Runs the launcher of `root` (it must exit with 0) and waits up to `limit` for `line` in the game's
    // log; when the game never logs it, the failure shows updater.log.
    void launch_until(const fs::path& root, const std::string& line,
                      std::chrono::seconds limit = std::chrono::seconds(120));
    // serve, then launch_until: the update from the player's side.
    void update(const fs::path& www, const fs::path& root, const std::string& line);
    // Stops the server; its log, one line a request.
    std::string stop_server();

    fs::path game_log() const { return log_dir_ / "game.log"; }

private:
    fs::path log_dir_;
    std::unique_ptr<Process> server_;
    std::optional<VirtualDisplay> display_;
};

// The files of release `version` in `www` with their digests, as its manifest lists them.
std::map<std::string, std::string> release_files(const fs::path& www, const std::string& version);

// The packages `requests` (a server's log) shows asked for under the launcher's updates path, in order.
std::vector<std::string> packages_asked_for(const std::string& requests);

}  // namespace zorvan::tools_test
