#pragma once
// What the Wine tests share: the windows preset's programs, the Wine prefix and its server, a window
// watch, the processes of an installation, trees, the failure screen's pixels, and a fixture that runs
// the Windows programs on its own display against the Linux-side servers. Each test program registers
// WinePrefix as its global environment.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "display.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace zorvan::test {

using namespace std::chrono_literals;
using zorvan::testing::Rgb;
using zorvan::testing::View;

inline constexpr int ORIGIN_PORT = 48443;
inline const std::string VERSION = "/v1/version";

// The Windows build folder: ZORVAN_WINDOWS_BUILD, else the windows preset's folder in this tree.
inline fs::path windows_build() {
    const char* dir = std::getenv("ZORVAN_WINDOWS_BUILD");
    return platform::path_from_utf8(dir != nullptr && *dir != '\0' ? dir : ZORVAN_WINDOWS_BUILD_DEFAULT);
}

// A built program, whatever the letter case of its name (Windows does not care, the build may).
inline fs::path built(const fs::path& folder, const std::string& name) {
    const fs::path dir = windows_build() / folder;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        std::string found = platform::to_utf8(entry.path().filename());
        std::string wanted = name;
        for (auto* text : {&found, &wanted})
            std::transform(text->begin(), text->end(), text->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (found == wanted) return entry.path();
    }
    return dir / name;
}

inline fs::path zorvan_exe() {
    return built("src/main", "Zorvan.exe");
}
inline fs::path updater_exe() {
    return built("src/updater", "updater.exe");
}
inline fs::path checkpoints_exe() {
    return built("src/updater", "updater_checkpoints.exe");
}
inline fs::path release_exe() {
    return built("src/tools", "zorvan-release.exe");
}
inline fs::path game_exe() {
    return built("tests/windows", "ZorvanGame.exe");
}
inline fs::path runner_exe() {
    return built("tests/windows", "exit-status-runner.exe");
}

// Wine's name for a Unix path: drive Z: maps the root.
inline std::string wine_path(const fs::path& path) {
    std::string text = "Z:" + platform::to_utf8(fs::absolute(path));
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A Windows program started under Wine through the runner, whose status is the one Windows reports
// for the program (see exit_status_runner.cpp); the runner's own Unix status is not looked at.
class WindowsRun {
public:
    WindowsRun(const ProcessOptions& options, const fs::path& program, const fs::path& status_file)
        : status_file_(status_file),
          runner_(options,
                  {"wine", platform::to_utf8(runner_exe()), wine_path(status_file), wine_path(program)}) {}

    // The program's exit status; nullopt while it runs past the limit, -1 when none was recorded.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (!runner_.wait(limit)) return std::nullopt;
        if (!fs::exists(status_file_)) return -1;
        return std::stoi(read_file(status_file_));
    }

private:
    fs::path status_file_;
    ChildProcess runner_;
};

inline std::string game_log_for(const std::string& version, const fs::path& game) {
    return "version=" + version + "\ncwd=" + wine_path(game) + "\nargs=0\n";
}

// One Wine prefix for the whole run (making one takes seconds), made by the first test that needs it:
// ZORVAN_WINEPREFIX when the caller made it, else a temporary one, removed at the end. Each test has
// one lasting server: Debian starts wineserver with -p0, which shuts the whole session down (killing
// what has not ended two seconds later) the moment no Windows program runs, between every two runs
// of a test. So a test waits for the programs it started, never for the server to go.
class WinePrefix : public ::testing::Environment {
public:
    static std::vector<std::pair<std::string, std::string>> env() {
        if (prefix_.empty()) boot();
        if (!serving_) serve();
        return base_env();
    }

    // Ends every Windows process of the prefix and waits for its server to go.
    static void shut_down() {
        if (prefix_.empty()) return;
        ProcessOptions options;
        options.extra_env = base_env();
        run_captured({"wineserver", "-k"}, options, 1min);
        run_captured({"wineserver", "-w"}, options, 1min);
        serving_ = false;
    }

    void TearDown() override {
        shut_down();
        folder_.reset();
    }

private:
    static std::vector<std::pair<std::string, std::string>> base_env() {
        return {{"WINEPREFIX", platform::to_utf8(prefix_)},
                {"WINEDEBUG", "-all"},
                {"WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d"}};
    }

    static void serve() {
        serving_ = true;
        ProcessOptions options;
        options.extra_env = base_env();
        // A later -p overrides the wrapper's -p0. A minute outlasts any pause between the runs of a test,
        // yet a server left by a test that crashed goes by itself; 2 means one serves the prefix already.
        const auto started = run_captured({"wineserver", "-p60"}, options, 1min);
        if (started.status != 0 && started.status != 2) ADD_FAILURE() << "wineserver -p60: " << started.err;
    }

    static void boot() {
        const char* given = std::getenv("ZORVAN_WINEPREFIX");
        if (given != nullptr && *given != '\0') {
            prefix_ = platform::path_from_utf8(given);
            return;
        }
        folder_ = std::make_unique<TempDir>();
        prefix_ = folder_->path() / "wine";
        ProcessOptions options;
        options.extra_env = base_env();
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        const auto made = run_captured({"wineboot", "-i"}, options, 5min);
        if (made.status != 0) ADD_FAILURE() << "wineboot -i: " << made.err;
        shut_down();
    }

    static inline fs::path prefix_;
    static inline std::unique_ptr<TempDir> folder_;
    static inline bool serving_ = false;
};

// Every window mapped on the display from now on, from the X server's own notifications, so a window
// that shows for a moment is seen too.
class MapWatch {
public:
    MapWatch(const std::string& display, const fs::path& log) : display_(display), log_(log) {
        ProcessOptions options;
        options.extra_env = {{"DISPLAY", display}};
        options.stdout_file = log;
        options.stderr_file = "/dev/null";
        xev_ = std::make_unique<ChildProcess>(
            options,
            std::vector<std::string>{"xev", "-root", "-event", "substructure", "-event", "property"});
        ready_ = mark("ZORVAN_WATCH_READY");
    }
    bool ready() const { return ready_; }

    // Windows mapped so far: everything before a mark the watcher has seen is in its log.
    std::optional<int> mapped() {
        if (!mark("ZORVAN_WATCH_DONE")) return std::nullopt;
        std::istringstream lines(read_file(log_));
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("MapNotify event", 0) == 0) ++count;
        return count;
    }

private:
    // Set again until seen: the first may come before the watcher listens.
    bool mark(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            run_program({"xprop", "-root", "-f", name, "8s", "-set", name, "1"}, {}, 30s,
                        {{"DISPLAY", display_}});
            for (int i = 0; i < 10; ++i) {
                if (fs::exists(log_) && read_file(log_).find(name) != std::string::npos) return true;
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }

    std::string display_;
    fs::path log_;
    std::unique_ptr<ChildProcess> xev_;
    bool ready_ = false;
};

// Unix process ids whose command line holds `text` (Wine shows a Windows program's own path there).
inline std::vector<int> processes_naming(const std::string& text) {
    std::vector<int> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return pids;
    while (const dirent* entry = readdir(proc.get())) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        // Plain reads: a process that ends meanwhile only makes the read fail (a stream would throw).
        const std::string file = "/proc/" + std::string(entry->d_name) + "/cmdline";
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            cmdline.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        if (cmdline.find(text) != std::string::npos) pids.push_back(pid);
    }
    return pids;
}

// Until no program of the installation runs: the launcher, the updater and the game all name the
// root, by its Unix path when the test started them and by its Windows path when one another did. A
// program starting another is still there when the next one shows, so the chain is never unseen.
inline bool wait_until_ended(const fs::path& root, std::chrono::milliseconds limit) {
    const std::string unix_path = platform::to_utf8(fs::absolute(root)) + "/";
    const std::string windows_path = wine_path(root) + "\\";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processes_naming(unix_path).empty() || !processes_naming(windows_path).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The files of release 1.4.0 for Windows: the default game's data, the stand-in game, the built
// Zorvan.exe and a record naming it.
inline std::map<std::string, std::string> windows_files(const std::string& version) {
    auto files = default_game_files(version);
    files["install.json"] = install_record("ZorvanTest", version, "Zorvan.exe");
    files["ZorvanGame.exe"] = read_file(game_exe());
    files["Zorvan.exe"] = read_file(zorvan_exe());
    return files;
}

// Every entry under `dir` as name -> content digest ("dir" for folders).
inline std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = platform::to_utf8(fs::relative(entry.path(), dir).generic_u8string());
        entries[name] = entry.is_directory() ? "dir" : sha256_file_hex(entry.path());
    }
    return entries;
}
inline std::map<std::string, std::string> expected_tree(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> entries;
    for (const auto& [name, content] : files) {
        entries[name] = sha256_hex(content);
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            entries[name.substr(0, slash)] = "dir";
    }
    return entries;
}

inline std::set<std::string> root_entries(const fs::path& root) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error))
        names.insert(platform::to_utf8(entry.path().filename()));
    return names;
}

class WineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test command always builds the windows preset; only a tree without that build skips.
        if (!fs::exists(windows_build()))
            GTEST_SKIP() << "no Windows build at " << platform::to_utf8(windows_build())
                         << " (cmake --preset windows && cmake --build build/windows)";
        for (const auto& program : {zorvan_exe(), updater_exe(), release_exe(), game_exe(), runner_exe()})
            ASSERT_TRUE(fs::exists(program)) << "the Windows build lacks " << platform::to_utf8(program);
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    }

    void TearDown() override { WinePrefix::shut_down(); }

    TestInstallation install(const std::string& version, const fs::path& base,
                             const fs::path& updater = updater_exe()) {
        InstallationOptions options;
        options.version = version;
        options.windows = true;
        options.launcher_binary = zorvan_exe();
        options.updater_binary = updater;
        options.game_binary = game_exe();
        return make_installation(base, options);
    }

    // Windows programs on this test's display; no proxy between them and the server.
    ProcessOptions wine_options(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
        ProcessOptions options;
        options.extra_env = WinePrefix::env();
        options.extra_env.emplace_back("DISPLAY", xvfb_.display());
        options.extra_env.emplace_back("ZORVAN_GAME_LOG", wine_path(game_log_));
        options.extra_env.emplace_back("NO_PROXY", "localhost,127.0.0.1");
        options.extra_env.emplace_back("no_proxy", "localhost,127.0.0.1");
        options.extra_env.insert(options.extra_env.end(), extra.begin(), extra.end());
        options.unset_env = {"WAYLAND_DISPLAY", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
        options.working_directory = dir_.path();
        return options;
    }

    std::unique_ptr<WindowsRun> launch(const TestInstallation& inst,
                                       const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        return start_windows(wine_options(extra), inst.launcher);
    }

    std::unique_ptr<WindowsRun> start_windows(const ProcessOptions& options, const fs::path& program) {
        return std::make_unique<WindowsRun>(options, program,
                                            dir_.path() / ("status-" + std::to_string(++runs_) + ".txt"));
    }

    std::string updater_log(const TestInstallation& inst) const {
        return fs::exists(inst.root / "updater.log") ? read_file(inst.root / "updater.log")
                                                     : "no updater log";
    }

    // The 1.3.0 launcher hands over and exits 0; the updater replaces the game folder and starts the new
    // Zorvan.exe, which finds the versions equal and starts the game at 1.4.0 from its folder.
    void expect_update_to_140(const TestInstallation& inst, const std::map<std::string, std::string>& files,
                              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        auto launcher = launch(inst, extra);
        EXPECT_EQ(launcher->wait(3min), 0);
        ASSERT_TRUE(wait_for_file(game_log_, 3min)) << updater_log(inst);
        EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", inst.game)) << updater_log(inst);
        ASSERT_TRUE(wait_until_ended(inst.root, 2min));
        EXPECT_EQ(tree(inst.game), expected_tree(files));
        expect_tidy_root(inst);
    }

    void expect_tidy_root(const TestInstallation& inst) {
        std::set<std::string> root = root_entries(inst.root);
        root.erase("updater.log");
        EXPECT_EQ(root, (std::set<std::string>{".portable", "game", "packages", "updater.exe"}));
    }

    zorvan::testing::Xvfb xvfb_;
    TempDir dir_;
    fs::path game_log_ = dir_.path() / "game.log";
    int runs_ = 0;
};

// ---- the failure screen ---------------------------------------------------------------------------

inline constexpr int WIDTH = 520;
inline constexpr int HEIGHT = 278;
inline constexpr int TEXT_TOP = 128;  // below the logo: the sentence, "Try again" and "Close"

inline bool creamish(Rgb c) {
    return c.r > 150 && c.b > 140 && c.r > c.b + 20;
}
inline bool gold(Rgb c) {
    return zorvan::testing::near(c, {222, 186, 119}, 3);
}

// The window's client area: Wine may give the X window a frame of its own around it.
std::optional<View> window_view(const std::string& display, std::chrono::milliseconds limit, auto ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto window = zorvan::testing::find_window(display, "Zorvan", 5s);
        auto shot = window ? zorvan::testing::screenshot(display) : std::nullopt;
        if (window && shot) {
            window->x += (window->width - WIDTH) / 2;
            window->y += window->height - HEIGHT - (window->width - WIDTH) / 2;
            View view{std::move(*shot), *window};
            if (window->width >= WIDTH && window->height >= HEIGHT && ready(view)) return view;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// The failure screen is up once the "Try again" face is drawn.
inline bool failure_shown(const View& view) {
    return view.count(150, 140, 370, HEIGHT, gold) > 2000;
}

// Where the two renderings agree on the sentence's and the buttons' cream text, of all places
// where either has it.
inline double text_agreement(const View& a, const View& b) {
    int both = 0, either = 0;
    for (int y = TEXT_TOP; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const bool in_a = creamish(a.at(x, y)), in_b = creamish(b.at(x, y));
            both += in_a && in_b;
            either += in_a || in_b;
        }
    return either == 0 ? 0.0 : static_cast<double>(both) / either;
}

inline void save_view(const View& view, const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << WIDTH << " " << HEIGHT << "\n255\n";
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const Rgb c = view.at(x, y);
            out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
        }
}

inline bool focus_and_key(const std::string& display, const std::string& window, const std::string& key) {
    run_program({"xdotool", "windowfocus", "--sync", window}, {}, 10s, {{"DISPLAY", display}});
    return run_program({"xdotool", "key", key}, {}, 10s, {{"DISPLAY", display}}) == 0;
}

// The sentence read from a screenshot of the Windows window, against the Linux launcher's rendering of

}  // namespace zorvan::test
