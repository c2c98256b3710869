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

TEST_F(EndToEnd, UpdatesThroughNginx) {
    const fs::path nginx_binary = test::nginx_program();
    if (nginx_binary.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";

    const fs::path root = install("1.3.0");
    const fs::path www = publish("1.4.0");
    const fs::path dir = temp.path() / "nginx";
    const fs::path config = test::write_nginx_config(dir, www, TEST_PORT);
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
                                         config.string(), "-e", (dir / "error.log").string()},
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

    // What caches may keep, and for how long, from the shipped site's own rules; GET and HEAD alike.
    write_file(www / "updates" / "linux" / ".ZorvanTest-1.5.0-full.nupkg.tmp-42", "half uploaded");
    httplib::SSLClient client("localhost", TEST_PORT);
    client.set_ca_cert_path(fixture("ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    struct Case {
        std::string path;
        int status;
        std::string cache_control;
    };
    const std::vector<Case> cases = {
        {"/v1/version", 200, "no-cache"},
        {"/updates/linux/1.4.0.json", 200, "public, max-age=86400"},
        {"/updates/linux/1.4.0.json.sig", 200, "public, max-age=86400"},
        {"/updates/linux/ZorvanTest-1.4.0-full.nupkg", 200, "public, max-age=31536000, immutable"},
        {"/updates/linux/ZorvanTest-9.9.9-full.nupkg", 404, "no-store"},
        {"/updates/linux/9.9.9.json", 404, "no-store"},
        {"/updates/linux/.ZorvanTest-1.5.0-full.nupkg.tmp-42", 404, "no-store"},
        {"/updates/linux/", 404, "no-store"},
    };
    for (const Case& c : cases) {
        for (bool head : {false, true}) {
            SCOPED_TRACE(c.path + (head ? " HEAD" : " GET"));
            auto answer = head ? client.Head(c.path) : client.Get(c.path);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, c.status);
            EXPECT_EQ(answer->get_header_value("Cache-Control"), c.cache_control);
            if (head) {
                EXPECT_TRUE(answer->body.empty());
            }
        }
    }
    auto posted = client.Post("/v1/version", "{}", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 403);

    nginx->stop();
    const std::string access = read_file(dir / "access.log");
    for (const std::string& path :
         {std::string("GET /v1/version"), "GET " + test::LAUNCHER_UPDATES + "1.4.0.json ",
          "GET " + test::LAUNCHER_UPDATES + "1.4.0.json.sig",
          "GET " + test::LAUNCHER_UPDATES + "ZorvanTest-1.4.0-full.nupkg"})
        EXPECT_TRUE(contains(access, path)) << path << "\n" << access;
}

// Moving to a new release key over two releases. The last release signed with the old key carries a
// launcher built with the new one (this build's: building a second launcher with another key costs a
// whole build, so the old launcher's side is the launcher's own manifest rules, verify-manifest,
// under the old key); from the next release on only the new key signs, and the launcher that the
// last old-key release installed takes it.
TEST_F(EndToEnd, KeyRotationOverTwoReleases) {
    const fs::path old_secret = temp.path() / "old.secret";
    Output made = run({TOOL, "keygen", "--secret-key", old_secret.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string old_key = made.out.substr(0, 64);
    const std::string new_key = test::release_public_key_hex();
    const fs::path www = temp.path() / "www";
    auto pack = [&](const std::string& version, const fs::path& secret) {
        Output packed = run({TOOL, "pack", "--game-folder", game_folder(version).string(), "--version", version,
                             "--secret-key", secret.string(), "--out", www.string(), "--set-current"});
        EXPECT_EQ(packed.status, 0) << packed.err;
    };
    auto verified_under = [&](const std::string& key, const std::string& version) {
        const fs::path manifest = www / "updates" / "linux" / (version + ".json");
        return run({TOOL, "verify-manifest", "--public-key", key, "--version", version, manifest.string(),
                    manifest.string() + ".sig"})
            .status;
    };

    // Release A: signed with the old key, so players' old launchers take it.
    pack("1.4.0", old_secret);
    EXPECT_EQ(verified_under(old_key, "1.4.0"), 0);
    EXPECT_EQ(verified_under(new_key, "1.4.0"), 1);

    // Release B: the new key only. A player whom A brought the new launcher updates to it.
    const fs::path root = install("1.4.0");
    pack("1.5.0", fs::path(fixture("release.secret")));
    EXPECT_EQ(verified_under(new_key, "1.5.0"), 0);
    EXPECT_EQ(verified_under(old_key, "1.5.0"), 1) << "an old launcher that skipped A cannot take B";
    auto server = serve_on_port(TOOL, www, TEST_PORT, temp.path());
    ASSERT_TRUE(server) << "could not serve on port " << TEST_PORT;
    VirtualDisplay display(temp.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    EXPECT_EQ(start_launcher(root, display.name()), 0);
    ASSERT_TRUE(wait_for_text(game_log(), "version=1.5.0", std::chrono::seconds(120)))
        << (fs::exists(root / "updater.log") ? read_file(root / "updater.log") : std::string("no updater.log"));
    EXPECT_TRUE(contains(read_file(root / "game" / "install.json"), "1.5.0"));
}

}  // namespace
}  // namespace zorvan::tools_test
