/*
 * Drives the release tool, the launcher and the updater as separate processes and reads the
 * results back from files and logs. Game folders are filled first, then packed into a release or
 * unzipped as an installation, and a LauncherRun serves the release and starts the installed
 * launcher against it. Server and display are members of that object, so they outlive the step
 * that started them. The last functions turn a manifest and a server log into values a test can
 * compare.
 */
#include "e2e_support.hpp"

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace zorvan::tools_test {

void write_launcher_and_game(const fs::path& folder, const std::string& logged) {
    fs::create_directories(folder);
    test::copy_launcher(LAUNCHER, folder);
    test::write_file(folder / "ZorvanGame.exe", test::game_script(logged), true);
}

Output pack(const fs::path& game, const std::string& version, const fs::path& out,
            const std::vector<std::string>& more) {
    std::vector<std::string> argv = {TOOL,        "pack",      "--game-folder", game.string(),
                                     "--version", version,     "--secret-key",  fixture("release.secret"),
                                     "--out",     out.string()};
    // Extra options go after the fixed ones, which are passed on every call.
    argv.insert(argv.end(), more.begin(), more.end());
    return run(argv);
}

void install_portable(const fs::path& game, const std::string& version, const fs::path& folder,
                      fs::path& root) {
    fs::create_directories(folder);
    const fs::path zip = folder / "Zorvan.zip";
    Output made = run({TOOL, "portable", "--game-folder", game.string(), "--version", version, "--out",
                       zip.string(), "--updater", UPDATER});
    ASSERT_EQ(made.status, 0) << made.err;
    Output unzipped = run({"unzip", "-q", zip.string(), "-d", folder.string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    // Set only once both commands succeeded. A failed ASSERT returns from this function alone, so
    // a caller that ignored it would go on with `root` unchanged.
    root = folder / "Zorvan";
}

void flip_byte(const fs::path& file, std::size_t at, unsigned char bits) {
    std::string bytes = test::read_file(file);
    ASSERT_LT(at, bytes.size()) << file;
    // The file keeps its length, and the same call again restores it: 0x41 with bits 0x40 becomes
    // 0x01, then 0x41. Zero bits would change nothing.
    bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ bits);
    test::write_file(file, bytes);
}

void LauncherRun::serve(const fs::path& www) {
    server_ = serve_on_port(TOOL, www, TEST_PORT, log_dir_);
    ASSERT_TRUE(server_) << "could not serve on port " << TEST_PORT;
}

void LauncherRun::launch_until(const fs::path& root, const std::string& line, std::chrono::seconds limit) {
    // Replaces the display of an earlier launch, if there was one.
    display_.emplace(log_dir_);
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    Output launched = run({(root / "game" / "Zorvan").string()},
                          {{"DISPLAY", display_->name()}, {"ZORVAN_GAME_LOG", game_log().string()}},
                          std::chrono::seconds(120));
    // EXPECT rather than ASSERT, so that after a bad exit status the wait below still runs and can
    // show updater.log.
    EXPECT_EQ(launched.status, 0) << launched.err;
    const fs::path updater_log = root / "updater.log";
    ASSERT_TRUE(wait_for_text(game_log(), line, limit))
        << "the game never logged " << line << "\n"
        << (fs::exists(updater_log) ? test::read_file(updater_log) : std::string("no updater.log"));
}

void LauncherRun::update(const fs::path& www, const fs::path& root, const std::string& line) {
    ASSERT_NO_FATAL_FAILURE(serve(www));
    ASSERT_NO_FATAL_FAILURE(launch_until(root, line));
}

std::string LauncherRun::stop_server() {
    // Without a started server the log is empty. Otherwise the server is stopped before its log is
    // read, so no later request can be missing from the text.
    if (!server_) return {};
    server_->stop();
    return server_->err();
}

std::map<std::string, std::string> release_files(const fs::path& www, const std::string& version) {
    // The first character is dropped to make the path relative: joining an absolute path with `/`
    // would discard `www`. A manifest that does not parse, or has no "files", ends in an
    // exception, not in an empty map.
    const fs::path manifest = www / test::LAUNCHER_UPDATES.substr(1) / (version + ".json");
    return nlohmann::json::parse(test::read_file(manifest))["files"]
        .get<std::map<std::string, std::string>>();
}

std::vector<std::string> packages_asked_for(const std::string& requests) {
    const std::string get = "GET " + test::LAUNCHER_UPDATES;
    std::vector<std::string> names;
    for (std::size_t at = requests.find(get); at != std::string::npos; at = requests.find(get, at + 1)) {
        const std::size_t from = at + get.size();
        // A name ends at the first space or newline, or at the end of the log if neither follows.
        // Repeated requests stay in the list as repeated names, and a manifest fetched from the
        // same path is listed too.
        names.push_back(requests.substr(from, requests.find_first_of(" \n", from) - from));
    }
    return names;
}

}  // namespace zorvan::tools_test
