// The Windows programs of the windows preset's build, run under Wine in a temporary Wine prefix against
// a Linux-side HTTPS server on the launcher's baked-in origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/platform.hpp"
#include "test_support.hpp"

namespace zorvan::test {
namespace {

constexpr int ORIGIN_PORT = 48443;

// The Windows build folder: ZORVAN_WINDOWS_BUILD, else the windows preset's folder in this tree.
fs::path windows_build() {
    const char* dir = std::getenv("ZORVAN_WINDOWS_BUILD");
    return platform::path_from_utf8(dir != nullptr && *dir != '\0' ? dir : ZORVAN_WINDOWS_BUILD_DEFAULT);
}

fs::path zorvan_exe() {
    return windows_build() / "src/main/Zorvan.exe";
}
fs::path updater_exe() {
    return windows_build() / "src/updater/updater.exe";
}
fs::path release_exe() {
    return windows_build() / "src/tools/zorvan-release.exe";
}
fs::path game_exe() {
    return windows_build() / "tests/windows/ZorvanGame.exe";
}

// Wine's name for a Unix path: drive Z: maps the root.
std::string wine_path(const fs::path& path) {
    std::string text = "Z:" + platform::to_utf8(fs::absolute(path));
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// One Wine prefix for the whole run (making one takes seconds), made by the first test that needs it:
// ZORVAN_WINEPREFIX when the caller made it, else a temporary one, shut down and removed at the end.
class WinePrefix : public ::testing::Environment {
public:
    static std::vector<std::pair<std::string, std::string>> env() {
        if (prefix_.empty()) boot();
        return {{"WINEPREFIX", platform::to_utf8(prefix_)},
                {"WINEDEBUG", "-all"},
                {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    }

    void TearDown() override {
        if (!folder_) return;
        ProcessOptions options;
        options.extra_env = env();
        run_captured({"wineserver", "-k"}, options, std::chrono::minutes(1));
        run_captured({"wineserver", "-w"}, options, std::chrono::minutes(1));
        folder_.reset();
    }

private:
    static void boot() {
        const char* given = std::getenv("ZORVAN_WINEPREFIX");
        if (given != nullptr && *given != '\0') {
            prefix_ = platform::path_from_utf8(given);
            return;
        }
        folder_ = std::make_unique<TempDir>();
        prefix_ = folder_->path() / "wine";
        ProcessOptions options;
        options.extra_env = env();
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        const auto made = run_captured({"wineboot", "-i"}, options, std::chrono::minutes(5));
        if (made.status != 0) ADD_FAILURE() << "wineboot -i: " << made.err;
    }

    static inline fs::path prefix_;
    static inline std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] const auto* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

class Wine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& program : {zorvan_exe(), updater_exe(), release_exe(), game_exe()}) {
            if (fs::exists(program)) continue;
            // The test command's windows stage builds them first and insists; elsewhere they are optional.
            if (std::getenv("ZORVAN_REQUIRE_WINDOWS") != nullptr)
                FAIL() << "missing " << platform::to_utf8(program);
            GTEST_SKIP() << "no Windows build (cmake --preset windows): missing "
                         << platform::to_utf8(program);
        }
    }

    // <root>/{.portable, updater.exe, packages/, game/{Zorvan.exe, ZorvanGame.exe, install.json}}.
    fs::path install(const std::string& version, const fs::path& root_name = "root") {
        const fs::path root = dir_.path() / root_name;
        fs::create_directories(root / "packages");
        fs::create_directories(root / "game");
        write_file(root / ".portable", "");
        fs::copy_file(updater_exe(), root / "updater.exe");
        fs::copy_file(zorvan_exe(), root / "game/Zorvan.exe");
        fs::copy_file(game_exe(), root / "game/ZorvanGame.exe");
        write_file(
            root / "game/install.json",
            nlohmann::json{{"id", "ZorvanTest"}, {"version", version}, {"launcher", "Zorvan.exe"}}.dump());
        return root;
    }

    // A Windows program under Wine with no display at all: a window would fail it.
    ProcessOptions wine_options() const {
        ProcessOptions options;
        options.extra_env = WinePrefix::env();
        options.extra_env.emplace_back("ZORVAN_GAME_LOG", wine_path(game_log_));
        options.extra_env.emplace_back("NO_PROXY", "localhost,127.0.0.1");
        options.extra_env.emplace_back("no_proxy", "localhost,127.0.0.1");
        options.unset_env = {"DISPLAY",     "WAYLAND_DISPLAY", "HTTPS_PROXY",
                             "https_proxy", "ALL_PROXY",       "all_proxy"};
        options.working_directory = dir_.path();
        return options;
    }

    TempDir dir_;
    fs::path game_log_ = dir_.path() / "game.log";
};

TEST_F(Wine, ReleaseToolAnswersHelp) {
    const auto help = run_captured({"wine", platform::to_utf8(release_exe()), "--help"}, wine_options(),
                                   std::chrono::minutes(2));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("zorvan-release"), std::string::npos) << help.out;
}

// Also from a root whose path needs the wide calls: spaces and letters outside ASCII.
TEST_F(Wine, CurrentGameStartsWithoutAWindow) {
    for (const char* root_name : {"root", "Zorvan Spiele/\u00dcber Gr\u00fc\u00dfe \u65e5\u672c"}) {
        SCOPED_TRACE(root_name);
        const fs::path root = install("1.4.0", platform::path_from_utf8(root_name));
        TestServer server(true, ORIGIN_PORT);
        server.serve_version("1.4.0");

        ChildProcess launcher(wine_options(), {"wine", platform::to_utf8(root / "game/Zorvan.exe")});
        EXPECT_EQ(launcher.wait(std::chrono::minutes(2)), 0);
        ASSERT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
        // The game's own folder as working directory, and no arguments of the launcher's.
        EXPECT_EQ(read_file(game_log_), "cwd=" + wine_path(root / "game") + "\nargs=0\n");
        EXPECT_EQ(server.request_paths(), std::vector<std::string>{"/v1/version"});
        fs::remove(game_log_);
    }
}

// The player's ZIP, made by the Windows release tool from the Windows build, unpacked as a player
// would, starts the game.
TEST_F(Wine, PortableZipFromTheWindowsToolStartsTheGame) {
    const fs::path game = dir_.path() / "build-game";
    fs::create_directories(game);
    fs::copy_file(zorvan_exe(), game / "Zorvan.exe");
    fs::copy_file(game_exe(), game / "ZorvanGame.exe");
    const fs::path zip = dir_.path() / "Zorvan-1.4.0.zip";
    const auto made =
        run_captured({"wine", platform::to_utf8(release_exe()), "portable", "--game-folder", wine_path(game),
                      "--version", "1.4.0", "--updater", wine_path(updater_exe()), "--out", wine_path(zip)},
                     wine_options(), std::chrono::minutes(2));
    ASSERT_EQ(made.status, 0) << made.err;

    const auto listing = run_captured({"unzip", "-Z1", platform::to_utf8(zip)});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) entries.push_back(line);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"Zorvan/.portable", "Zorvan/game/Zorvan.exe",
                                                 "Zorvan/game/ZorvanGame.exe", "Zorvan/game/install.json",
                                                 "Zorvan/packages/", "Zorvan/updater.exe"}));

    const fs::path player = dir_.path() / "player";
    ASSERT_EQ(run_program({"unzip", "-q", platform::to_utf8(zip), "-d", platform::to_utf8(player)}), 0);
    const fs::path root = player / "Zorvan";
    EXPECT_EQ(nlohmann::json::parse(read_file(root / "game/install.json"))["launcher"], "Zorvan.exe");

    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    ChildProcess launcher(wine_options(), {"wine", platform::to_utf8(root / "game/Zorvan.exe")});
    EXPECT_EQ(launcher.wait(std::chrono::minutes(2)), 0);
    ASSERT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
    EXPECT_EQ(read_file(game_log_), "cwd=" + wine_path(root / "game") + "\nargs=0\n");
}

// The user's Internet Options proxy, as Windows stores it: version, counter, flags (direct | manual),
// then the proxy list, the bypass list and the script address, each after its length.
std::string connection_settings_hex(const std::string& proxy) {
    std::string blob;
    const auto put = [&blob](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(0x46);
    put(0);
    put(3);
    put(static_cast<std::uint32_t>(proxy.size()));
    blob += proxy;
    put(0);
    put(0);
    blob.append(32, '\0');
    static const char* const DIGITS = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : blob) {
        hex.push_back(DIGITS[c >> 4]);
        hex.push_back(DIGITS[c & 15]);
    }
    return hex;
}

// With no proxy variable set, the launcher reaches the server through the proxy of the user's system
// settings, as a Windows player's browser would.
TEST_F(Wine, CurrentGameStartsThroughTheSystemProxy) {
    const fs::path root = install("1.4.0");
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");

    const int proxy_port = unused_port();
    const fs::path log = dir_.path() / "tinyproxy.log";
    write_file(dir_.path() / "tinyproxy.conf",
               "Port " + std::to_string(proxy_port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n" +
                   "ConnectPort " + std::to_string(ORIGIN_PORT) + "\nLogFile \"" + platform::to_utf8(log) +
                   "\"\nLogLevel Connect\n");
    ChildProcess proxy({"tinyproxy", "-d", "-c", platform::to_utf8(dir_.path() / "tinyproxy.conf")});
    ASSERT_TRUE(wait_for_port(proxy_port, std::chrono::seconds(20))) << "tinyproxy did not start";

    ProcessOptions options = wine_options();
    std::erase_if(options.extra_env,
                  [](const auto& entry) { return entry.first == "NO_PROXY" || entry.first == "no_proxy"; });
    options.unset_env.insert(options.unset_env.end(), {"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"});
    // The tunnel can take longer than the launcher waits before it shows its window; with a display the
    // window then opens and closes again, and only the proxy is under test here.
    Xvfb display;
    ASSERT_TRUE(display.ok());
    std::erase(options.unset_env, "DISPLAY");
    options.extra_env.emplace_back("DISPLAY", display.display());
    const std::string key =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    const auto set =
        run_captured({"wine", "reg", "add", key, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                      connection_settings_hex("https=127.0.0.1:" + std::to_string(proxy_port)), "/f"},
                     options, std::chrono::minutes(2));
    ASSERT_EQ(set.status, 0) << set.err;

    ChildProcess launcher(options, {"wine", platform::to_utf8(root / "game/Zorvan.exe")});
    // The road itself (status, window or none) is the fast-path test's; here only the way to the server.
    EXPECT_TRUE(launcher.wait(std::chrono::minutes(2)));
    EXPECT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{"/v1/version"});
    const std::string proxy_log = fs::exists(log) ? read_file(log) : std::string();
    EXPECT_NE(proxy_log.find("CONNECT localhost:" + std::to_string(ORIGIN_PORT)), std::string::npos)
        << proxy_log;

    run_captured({"wine", "reg", "delete", key, "/v", "DefaultConnectionSettings", "/f"}, options,
                 std::chrono::minutes(2));
}

}  // namespace
}  // namespace zorvan::test
