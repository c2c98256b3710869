// The whole road with the real binaries: a portable ZIP from `portable`, a release from `pack`,
// served by `serve` or by Debian's nginx on the test origin, and the launcher built for tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "e2e_support.hpp"

namespace zorvan::tools_test {
namespace {

class EndToEnd : public ::testing::Test {
protected:
    // A game folder for `version`: the launcher, the game and a data file.
    fs::path game_folder(const std::string& version) {
        fs::path folder = temp.path() / ("game-" + version + "-" + std::to_string(folders++));
        write_launcher_and_game(folder, version);
        write_file(folder / "data" / "level1.txt", "level one of " + version + "\n");
        return folder;
    }

    // A player's installation of `version` unpacked from the portable ZIP, into a folder whose name has
    // a space. Call it through ASSERT_NO_FATAL_FAILURE.
    void install(const std::string& version, fs::path& root) {
        install_portable(game_folder(version), version, temp.path() / "player folder", root);
    }

    fs::path publish(const std::string& version) {
        const fs::path www = temp.path() / "www";
        Output packed = pack(game_folder(version), version, www, {"--set-current"});
        EXPECT_EQ(packed.status, 0) << packed.err;
        return www;
    }

    fs::path game_log() const { return launch.game_log(); }

    test::TempDir temp;
    int folders = 0;
    // Its server and display stay up until the test ends.
    LauncherRun launch{temp.path()};
};

TEST_F(EndToEnd, CurrentInstallationStartsTheGameThroughServe) {
    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install("1.4.0", root));
    const fs::path www = publish("1.4.0");
    ASSERT_NO_FATAL_FAILURE(launch.serve(www));
    ASSERT_NO_FATAL_FAILURE(launch.launch_until(root, "version=1.4.0", std::chrono::seconds(60)));
    EXPECT_TRUE(contains(read_file(game_log()), "cwd=" + (root / "game").string()));
    EXPECT_TRUE(fs::is_empty(root / "packages")) << "nothing is downloaded for a current game";
    const std::string requests = launch.stop_server();
    EXPECT_TRUE(contains(requests, "GET /v1/version 200")) << requests;
    EXPECT_FALSE(contains(requests, ".json")) << requests;
}

TEST_F(EndToEnd, UpdatesThroughNginx) {
    const fs::path nginx_binary = test::nginx_program();
    if (nginx_binary.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";

    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install("1.3.0", root));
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

    // The launcher hands over and exits; the updater replaces the game and starts it again.
    ASSERT_NO_FATAL_FAILURE(launch.launch_until(root, "version=1.4.0"));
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
    fs::path root;
    ASSERT_NO_FATAL_FAILURE(install("1.4.0", root));
    pack("1.5.0", fs::path(fixture("release.secret")));
    EXPECT_EQ(verified_under(new_key, "1.5.0"), 0);
    EXPECT_EQ(verified_under(old_key, "1.5.0"), 1) << "an old launcher that skipped A cannot take B";
    ASSERT_NO_FATAL_FAILURE(launch.update(www, root, "version=1.5.0"));
    EXPECT_TRUE(contains(read_file(root / "game" / "install.json"), "1.5.0"));
}

}  // namespace
}  // namespace zorvan::tools_test
