// The Windows programs of the windows preset's build, run under Wine in a temporary Wine prefix against
// a Linux-side HTTPS server on the launcher's baked-in origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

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
    fs::path install(const std::string& version) {
        const fs::path root = dir_.path() / "root";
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

TEST_F(Wine, CurrentGameStartsWithoutAWindow) {
    const fs::path root = install("1.4.0");
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");

    ChildProcess launcher(wine_options(), {"wine", platform::to_utf8(root / "game/Zorvan.exe")});
    EXPECT_EQ(launcher.wait(std::chrono::minutes(2)), 0);
    ASSERT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
    // The game's own folder as working directory, and no arguments of the launcher's.
    EXPECT_EQ(read_file(game_log_), "cwd=" + wine_path(root / "game") + "\nargs=0\n");
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{"/v1/version"});
}

}  // namespace
}  // namespace zorvan::test
