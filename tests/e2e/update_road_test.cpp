// The built launcher and updater in real temporary installations, against a local HTTPS server on
// the launcher's baked-in origin: launch, refusal, and a whole update from 1.3.0 to 1.4.0.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "descendants.hpp"
#include "test_support.hpp"

namespace zorvan::test {
namespace {

constexpr int ORIGIN_PORT = 48443;
const std::string VERSION = "/v1/version";

std::vector<std::pair<std::string, std::string>> launcher_env(const fs::path& game_log, const std::string& display) {
    std::vector<std::pair<std::string, std::string>> env{{"ZORVAN_GAME_LOG", game_log.string()},
                                                         {"NO_PROXY", "localhost,127.0.0.1"},
                                                         {"no_proxy", "localhost,127.0.0.1"}};
    if (!display.empty()) env.emplace_back("DISPLAY", display);
    return env;
}

std::string game_log_for(const std::string& version, const fs::path& game) {
    return "version=" + version + "\ncwd=" + game.string() + "\nargs=0\n";
}

class UpdateRoad : public ::testing::Test {
protected:
    TestInstallation install(const std::string& version, const fs::path& base = {}) {
        InstallationOptions options;
        options.version = version;
        options.launcher_binary = LAUNCHER_BINARY;
        options.updater_binary = UPDATER_BINARY;
        return make_installation(base.empty() ? dir_.path() : base, options);
    }

    // Release 1.4.0 of the default game, with the built launcher and its window module in it.
    Release release_140(std::map<std::string, std::string>& files) {
        files = default_game_files("1.4.0");
        for (auto& [name, content] : launcher_files(LAUNCHER_BINARY)) files[name] = std::move(content);
        return make_release("1.4.0", files);
    }

    // Runs the 1.3.0 launcher under `display`: it downloads, verifies, hands over and exits by itself;
    // the updater swaps the game folder and restarts the new launcher, which starts the 1.4.0 game.
    void expect_update_to_140(const TestInstallation& inst, const std::string& display) {
        ChildProcess launcher({inst.launcher.string()}, launcher_env(game_log_, display));
        EXPECT_EQ(launcher.wait(std::chrono::seconds(120)), 0);
        ASSERT_TRUE(wait_for_file(game_log_, std::chrono::seconds(120)))
            << (fs::exists(inst.root / "updater.log") ? read_file(inst.root / "updater.log") : "no updater log");
        EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", inst.game));
        EXPECT_EQ(nlohmann::json::parse(read_file(inst.game / "install.json"))["version"], "1.4.0");
    }

    TempDir dir_;
    fs::path game_log_ = dir_.path() / "game.log";
};

TEST_F(UpdateRoad, CurrentGameStartsWithoutAWindow) {
    auto inst = install("1.4.0");
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    // No display at all: a window would fail the launcher.
    ChildProcess launcher({inst.launcher.string()}, launcher_env(game_log_, ""), {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(launcher.wait(std::chrono::seconds(60)), 0);
    ASSERT_TRUE(wait_for_file(game_log_, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", inst.game));
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{VERSION});
}

// The window module holds the whole GUI stack: a current game starts without it.
TEST_F(UpdateRoad, CurrentGameStartsWithoutTheWindowModule) {
    auto inst = install("1.4.0");
    ASSERT_TRUE(fs::remove(inst.game / WINDOW_MODULE_FILE));
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    ChildProcess launcher({inst.launcher.string()}, launcher_env(game_log_, ""), {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(launcher.wait(std::chrono::seconds(60)), 0);
    ASSERT_TRUE(wait_for_file(game_log_, std::chrono::seconds(30)));
    EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", inst.game));
}

// A run that needs a window and cannot load the module fails at start-up with the loader's text.
TEST_F(UpdateRoad, WindowWithoutAWorkingModuleIsAStartUpFailure) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& module)> spoil;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& module) { fs::remove(module); }},
        {"not_a_shared_object", [](const fs::path& module) { write_file(module, "not a shared object\n"); }},
    };
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.3.9");  // older than installed: refused, so a window is needed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inst = install("1.4.0", dir_.path() / c.name);
        c.spoil(inst.game / WINDOW_MODULE_FILE);
        ProcessOptions options;
        options.extra_env = launcher_env(game_log_, "");
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        ProgramOutput run = run_captured({inst.launcher.string()}, options, std::chrono::seconds(60));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(WINDOW_MODULE_FILE), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(game_log_));
}

TEST_F(UpdateRoad, OlderServerIsRefusedAndTheWindowStaysUntilClosed) {
    auto inst = install("1.4.0");
    std::string before = hash_tree(inst.root);
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.3.9");
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    Descendants descendants;  // a game started detached would come back to us
    ASSERT_TRUE(descendants.adopting());
    ChildProcess launcher({inst.launcher.string()}, launcher_env(game_log_, x.display()));
    // The failure screen is up and waits for the player.
    EXPECT_EQ(run_program({"xdotool", "search", "--sync", "--name", "^Zorvan$"}, {}, std::chrono::seconds(60),
                          {{"DISPLAY", x.display()}}),
              0)
        << "no window";
    EXPECT_TRUE(launcher.running()) << "the failure screen closed by itself";
    // Escape closes the window; the window may take a moment to be mapped and focusable.
    std::optional<int> status;
    for (int i = 0; i < 20 && !status; ++i) {
        run_program({"xdotool", "search", "--sync", "--name", "^Zorvan$", "windowfocus", "--sync", "%1", "key", "Escape"},
                    {}, std::chrono::seconds(30), {{"DISPLAY", x.display()}});
        status = launcher.wait(std::chrono::seconds(1));
    }
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(descendants.wait_for_all(std::chrono::seconds(60)));
    EXPECT_EQ(descendants.ended(), 0) << "the launcher started something";
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{VERSION});
    EXPECT_FALSE(fs::exists(game_log_));
    EXPECT_EQ(hash_tree(inst.root), before);
}

TEST_F(UpdateRoad, UpdatesFrom130To140AndStartsTheNewGame) {
    auto inst = install("1.3.0");
    std::map<std::string, std::string> files;
    Release release = release_140(files);
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    server.publish(release, LAUNCHER_UPDATES);
    Xvfb x;
    ASSERT_FALSE(x.display().empty());

    expect_update_to_140(inst, x.display());
    if (HasFatalFailure()) return;
    EXPECT_EQ(sha256_file_hex(inst.game / "data" / "level1.txt"), sha256_hex(files["data/level1.txt"]));
    EXPECT_EQ(sha256_file_hex(inst.launcher), sha256_hex(files["Zorvan"]));
    EXPECT_EQ(server.request_paths(),
              (std::vector<std::string>{VERSION, LAUNCHER_UPDATES + "1.4.0.json", LAUNCHER_UPDATES + "1.4.0.json.sig",
                                        LAUNCHER_UPDATES + release.file_name, VERSION, VERSION}));
    // Every request names the launcher's build and platform, so a studio's logs tell them apart.
    for (const LoggedRequest& request : server.requests()) {
        const auto agent = request.headers.find("User-Agent");
        ASSERT_NE(agent, request.headers.end()) << request.path;
        EXPECT_EQ(agent->second, "Zorvan/" ZORVAN_BUILD_VERSION " (Linux)") << request.path;
    }
}

// The same road against nginx serving the published files from a folder.
TEST_F(UpdateRoad, UpdatesThroughNginxServingAPublishedFolder) {
    auto inst = install("1.3.0");
    std::map<std::string, std::string> files;
    Release release = release_140(files);
    fs::path www = dir_.path() / "www";
    const fs::path updates = www / LAUNCHER_UPDATES.substr(1);
    write_file(www / "v1" / "version", "{\"version\": \"1.4.0\"}\n");
    write_file(updates / "1.4.0.json", release.manifest);
    write_file(updates / "1.4.0.json.sig", release.signature);
    write_file(updates / release.file_name, release.package);
    fs::path prefix = dir_.path() / "nginx";
    fs::path access = prefix / "access.log";
    const fs::path config = write_nginx_config(prefix, www, ORIGIN_PORT, "$request_uri");
    // nginx writes its pid file once it has bound the port and gives up on a busy one; start it
    // again until the port is free (another server may just be closing).
    std::unique_ptr<ChildProcess> nginx;
    const fs::path pid_file = prefix / "nginx.pid";
    for (int i = 0; i < 20 && !nginx; ++i) {
        nginx = std::make_unique<ChildProcess>(
            std::vector<std::string>{"nginx", "-p", prefix.string(), "-c", config.string(), "-e",
                                     (prefix / "error.log").string()});
        const std::string bound = std::to_string(nginx->pid()) + "\n";
        for (int n = 0; n < 3000 && nginx->running() && !(fs::exists(pid_file) && read_file(pid_file) == bound); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!nginx->running()) nginx.reset();
    }
    ASSERT_TRUE(nginx) << "nginx did not start";
    Xvfb x;
    ASSERT_FALSE(x.display().empty());

    expect_update_to_140(inst, x.display());
    if (HasFatalFailure()) return;
    for (int i = 0; i < 100 && read_file(access).find("\n/v1/version\n/v1/version\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(access), "/v1/version\n" + LAUNCHER_UPDATES + "1.4.0.json\n" + LAUNCHER_UPDATES +
                                     "1.4.0.json.sig\n" + LAUNCHER_UPDATES + release.file_name +
                                     "\n/v1/version\n/v1/version\n");
}

}  // namespace
}  // namespace zorvan::test
