// The whole road with the real binaries: a portable ZIP from `portable`, a release from `pack`,
// served by `serve` or by Debian's nginx on the test origin, and the launcher built for tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "process.hpp"
#include "test_support.hpp"

namespace zorvan::tools_test {
namespace {

using test::read_file;
using test::write_file;

const std::string TOOL = ZORVAN_RELEASE_TOOL;
const std::string LAUNCHER = ZORVAN_LAUNCHER_BINARY;
const std::string UPDATER = ZORVAN_UPDATER_BINARY;
// The origin baked into the test build: https://localhost:48443.
constexpr int TEST_PORT = 48443;

class EndToEnd : public ::testing::Test {
protected:
    // A game folder for `version`: the launcher, the game and a data file.
    fs::path game_folder(const std::string& version) {
        fs::path folder = temp.path() / ("game-" + version + "-" + std::to_string(folders++));
        fs::create_directories(folder);
        test::copy_launcher(LAUNCHER, folder);
        write_file(folder / "ZorvanGame.exe", test::game_script(version), true);
        write_file(folder / "data" / "level1.txt", "level one of " + version + "\n");
        return folder;
    }

    // A player's installation unpacked from the portable ZIP; returns its root.
    fs::path install(const std::string& version) {
        const fs::path zip = temp.path() / "Zorvan.zip";
        Output made = run({TOOL, "portable", "--game-folder", game_folder(version).string(), "--version",
                           version, "--out", zip.string(), "--updater", UPDATER});
        EXPECT_EQ(made.status, 0) << made.err;
        const fs::path player = temp.path() / "player folder";
        fs::create_directories(player);
        Output unzipped = run({"unzip", "-q", zip.string(), "-d", player.string()});
        EXPECT_EQ(unzipped.status, 0) << unzipped.err;
        return player / "Zorvan";
    }

    fs::path publish(const std::string& version) {
        const fs::path www = temp.path() / "www";
        Output packed =
            run({TOOL, "pack", "--game-folder", game_folder(version).string(), "--version", version,
                 "--secret-key", fixture("release.secret"), "--out", www.string(), "--set-current"});
        EXPECT_EQ(packed.status, 0) << packed.err;
        return www;
    }

    int start_launcher(const fs::path& root, const std::string& display) {
        Output launched =
            run({(root / "game" / "Zorvan").string()},
                {{"DISPLAY", display}, {"ZORVAN_GAME_LOG", game_log().string()}}, std::chrono::seconds(120));
        return launched.status;
    }

    fs::path game_log() const { return temp.path() / "game.log"; }

    test::TempDir temp;
    int folders = 0;
};

TEST_F(EndToEnd, CurrentInstallationStartsTheGameThroughServe) {
    const fs::path root = install("1.4.0");
    const fs::path www = publish("1.4.0");
    auto server = serve_on_port(TOOL, www, TEST_PORT, temp.path());
    ASSERT_TRUE(server) << "could not serve on port " << TEST_PORT;
    VirtualDisplay display(temp.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    EXPECT_EQ(start_launcher(root, display.name()), 0);
    ASSERT_TRUE(wait_for_text(game_log(), "version=1.4.0", std::chrono::seconds(60)));
    EXPECT_TRUE(contains(read_file(game_log()), "cwd=" + (root / "game").string()));
    EXPECT_TRUE(fs::is_empty(root / "packages")) << "nothing is downloaded for a current game";
    server->stop();
    EXPECT_TRUE(contains(server->err(), "GET /v1/version 200"));
    EXPECT_FALSE(contains(server->err(), ".json")) << server->err();
}

// nginx as a studio would run it in front of a published release.
std::string nginx_config(const fs::path& dir, const fs::path& www) {
    const std::string d = dir.string();
    std::string config;
    // Run as root, nginx hands its workers to "nobody", who cannot read a private temp folder.
    const auto others = fs::perms::others_read | fs::perms::others_exec;
    if (::geteuid() == 0 && (fs::status(www.parent_path()).permissions() & others) != others)
        config += "user root;\n";
    config +=
        "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n";
    config += "events { worker_connections 64; }\n";
    config += "http {\n  access_log " + d + "/access.log;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += std::string("  ") + kind + "_temp_path " + d + "/" + kind + ";\n";
    config += "  types { application/json json; }\n  default_type application/octet-stream;\n";
    config += "  server {\n    listen 127.0.0.1:" + std::to_string(TEST_PORT) +
              " ssl;\n    server_name localhost;\n";
    config += "    ssl_certificate " + fixture("server.pem") + ";\n    ssl_certificate_key " +
              fixture("server.key") + ";\n";
    config += "    root " + www.string() + ";\n    location / { limit_except GET { deny all; } }\n  }\n}\n";
    return config;
}

TEST_F(EndToEnd, UpdatesThroughNginx) {
    const fs::path nginx_binary =
        fs::exists("/usr/sbin/nginx") ? fs::path("/usr/sbin/nginx") : fs::path("nginx");
    if (run({nginx_binary.string(), "-v"}).status != 0)
        GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";

    const fs::path root = install("1.3.0");
    const fs::path www = publish("1.4.0");
    const fs::path dir = temp.path() / "nginx";
    fs::create_directories(dir);
    write_file(dir / "nginx.conf", nginx_config(dir, www));
    // nginx writes its pid file once it has bound the port, and gives up on a busy one.
    const fs::path pid_file = dir / "nginx.pid";
    auto listening = [&pid_file](Process& nginx) {
        for (int i = 0; i < 3000 && !nginx.wait(std::chrono::milliseconds(20)); ++i)
            if (fs::exists(pid_file) && read_file(pid_file) == std::to_string(nginx.pid()) + "\n") return true;
        return false;
    };
    auto nginx = start_on_port(
        TEST_PORT,
        [&] {
            return std::make_unique<Process>(
                std::vector<std::string>{nginx_binary.string(), "-p", dir.string(), "-c",
                                         (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()},
                temp.path(), "nginx");
        },
        listening);
    ASSERT_TRUE(nginx) << "nginx did not start: " << read_file(dir / "error.log");
    VirtualDisplay display(temp.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    EXPECT_EQ(start_launcher(root, display.name()), 0);
    // The launcher hands over and exits; the updater replaces the game and starts it again.
    ASSERT_TRUE(wait_for_text(game_log(), "version=1.4.0", std::chrono::seconds(120)))
        << (fs::exists(root / "updater.log") ? read_file(root / "updater.log")
                                             : std::string("no updater.log"));
    EXPECT_FALSE(contains(read_file(game_log()), "version=1.3.0"));
    EXPECT_TRUE(contains(read_file(game_log()), "cwd=" + (root / "game").string()));
    EXPECT_TRUE(contains(read_file(root / "game" / "install.json"), "1.4.0"));
    EXPECT_EQ(read_file(root / "game" / "data" / "level1.txt"), "level one of 1.4.0\n");
    EXPECT_FALSE(fs::exists(root / "packages" / "ZorvanTest-1.4.0-full.nupkg")) << "the applied package is spent";

    nginx->stop();
    const std::string access = read_file(dir / "access.log");
    for (const char* path :
         {"GET /v1/version", "GET /updates/windows/1.4.0.json ", "GET /updates/windows/1.4.0.json.sig",
          "GET /updates/windows/ZorvanTest-1.4.0-full.nupkg"})
        EXPECT_TRUE(contains(access, path)) << path << "\n" << access;
}

}  // namespace
}  // namespace zorvan::tools_test
