// The windows preset's programs under Wine, in real temporary installations, against a Linux-side
// HTTPS server on the launcher's baked-in origin: the fast path, the whole update road (also from a
// folder whose name needs Windows' quoting rules and UTF-16), the failure screen read from its pixels,
// and the updater killed across its replacement of the game folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "display.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

namespace zorvan::test {
namespace {

using namespace std::chrono_literals;
using zorvan::testing::Rgb;
using zorvan::testing::View;

constexpr int ORIGIN_PORT = 48443;
const std::string VERSION = "/v1/version";

// The Windows build folder: ZORVAN_WINDOWS_BUILD, else the windows preset's folder in this tree.
fs::path windows_build() {
    const char* dir = std::getenv("ZORVAN_WINDOWS_BUILD");
    return platform::path_from_utf8(dir != nullptr && *dir != '\0' ? dir : ZORVAN_WINDOWS_BUILD_DEFAULT);
}

// A built program, whatever the letter case of its name (Windows does not care, the build may).
fs::path built(const fs::path& folder, const std::string& name) {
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

fs::path zorvan_exe() {
    return built("src/main", "Zorvan.exe");
}
fs::path updater_exe() {
    return built("src/updater", "updater.exe");
}
fs::path checkpoints_exe() {
    return built("src/updater", "updater_checkpoints.exe");
}
fs::path release_exe() {
    return built("src/tools", "zorvan-release.exe");
}
fs::path game_exe() {
    return built("tests/windows", "ZorvanGame.exe");
}
fs::path runner_exe() {
    return built("tests/windows", "exit-status-runner.exe");
}

// Wine's name for a Unix path: drive Z: maps the root.
std::string wine_path(const fs::path& path) {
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

std::string game_log_for(const std::string& version, const fs::path& game) {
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

[[maybe_unused]] const auto* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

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
std::vector<int> processes_naming(const std::string& text) {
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
bool wait_until_ended(const fs::path& root, std::chrono::milliseconds limit) {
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
std::map<std::string, std::string> windows_files(const std::string& version) {
    auto files = default_game_files(version);
    files["install.json"] = install_record("ZorvanTest", version, "Zorvan.exe");
    files["ZorvanGame.exe"] = read_file(game_exe());
    files["Zorvan.exe"] = read_file(zorvan_exe());
    return files;
}

// Every entry under `dir` as name -> content digest ("dir" for folders).
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = platform::to_utf8(fs::relative(entry.path(), dir).generic_u8string());
        entries[name] = entry.is_directory() ? "dir" : sha256_file_hex(entry.path());
    }
    return entries;
}
std::map<std::string, std::string> expected_tree(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> entries;
    for (const auto& [name, content] : files) {
        entries[name] = sha256_hex(content);
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            entries[name.substr(0, slash)] = "dir";
    }
    return entries;
}

std::set<std::string> root_entries(const fs::path& root) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error))
        names.insert(platform::to_utf8(entry.path().filename()));
    return names;
}

class Wine : public ::testing::Test {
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

TEST_F(Wine, ReleaseToolAnswersHelp) {
    const auto help =
        run_captured({"wine", platform::to_utf8(release_exe()), "--help"}, wine_options(), 2min);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("zorvan-release"), std::string::npos) << help.out;
}

// Also from a root whose path needs the wide calls: spaces and letters outside ASCII.
TEST_F(Wine, CurrentGameStartsWithoutAWindow) {
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    for (const char* folder : {"plain", "Zorvan Spiele/\u00dcber Gr\u00fc\u00dfe \u65e5\u672c"}) {
        SCOPED_TRACE(folder);
        fs::remove(game_log_);
        const std::size_t before = server.request_paths().size();
        const auto inst = install("1.4.0", dir_.path() / platform::path_from_utf8(folder));
        MapWatch watch(xvfb_.display(), inst.root.parent_path() / "xev.log");
        ASSERT_TRUE(watch.ready());

        auto launcher = launch(inst);
        EXPECT_EQ(launcher->wait(2min), 0);
        ASSERT_TRUE(wait_for_file(game_log_, 1min));
        ASSERT_TRUE(wait_until_ended(inst.root, 2min));
        // The game's own folder as working directory, and no arguments of the launcher's.
        EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", inst.game));
        EXPECT_EQ(server.request_paths().size(), before + 1);
        EXPECT_EQ(server.request_paths().back(), VERSION);
        EXPECT_EQ(watch.mapped(), 0);
    }
}

// The updater's command line is built by the launcher and read back by the updater under Windows'
// quoting rules; a root with spaces and letters beyond ASCII also needs UTF-16 paths all the way.
TEST_F(Wine, UpdatesFrom130To140AndStartsTheNewGame) {
    const auto files = windows_files("1.4.0");
    const Release release = make_release("1.4.0", files);
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    server.publish(release);

    for (const char* folder : {"plain", "Spiele und Größe \u00e9t\u00e9 \u03a9 \u2014 2"}) {
        SCOPED_TRACE(folder);
        fs::remove(game_log_);
        const std::size_t before = server.request_paths().size();
        const auto inst = install("1.3.0", dir_.path() / platform::path_from_utf8(folder));
        expect_update_to_140(inst, files);
        if (HasFatalFailure()) return;
        const auto paths = server.request_paths();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
                  (std::vector<std::string>{VERSION, "/updates/windows/1.4.0.json",
                                            "/updates/windows/1.4.0.json.sig",
                                            "/updates/windows/" + release.file_name, VERSION, VERSION}));
        EXPECT_EQ(root_entries(inst.packages), std::set<std::string>{release.file_name});
    }
}

// ---- the failure screen ---------------------------------------------------------------------------

constexpr int WIDTH = 520;
constexpr int HEIGHT = 278;
constexpr int TEXT_TOP = 128;  // below the logo: the sentence, "Try again" and "Close"

bool creamish(Rgb c) {
    return c.r > 150 && c.b > 140 && c.r > c.b + 20;
}
bool gold(Rgb c) {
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
bool failure_shown(const View& view) {
    return view.count(150, 140, 370, HEIGHT, gold) > 2000;
}

// Where the two renderings agree on the sentence's and the buttons' cream text, of all places
// where either has it.
double text_agreement(const View& a, const View& b) {
    int both = 0, either = 0;
    for (int y = TEXT_TOP; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const bool in_a = creamish(a.at(x, y)), in_b = creamish(b.at(x, y));
            both += in_a && in_b;
            either += in_a || in_b;
        }
    return either == 0 ? 0.0 : static_cast<double>(both) / either;
}

void save_view(const View& view, const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << WIDTH << " " << HEIGHT << "\n255\n";
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const Rgb c = view.at(x, y);
            out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
        }
}

bool focus_and_key(const std::string& display, const std::string& window, const std::string& key) {
    run_program({"xdotool", "windowfocus", "--sync", window}, {}, 10s, {{"DISPLAY", display}});
    return run_program({"xdotool", "key", key}, {}, 10s, {{"DISPLAY", display}}) == 0;
}

// The sentence read from a screenshot of the Windows window, against the Linux launcher's rendering of
// the same screen; Enter tries again (a second attempt reaches the server); Escape closes with 0.
TEST_F(Wine, OlderServerShowsItsSentenceTryAgainAndEscape) {
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.3.9");  // older than installed: refused

    InstallationOptions linux_options;
    linux_options.launcher_binary = ZORVAN_LINUX_LAUNCHER;
    const auto linux_inst = make_installation(dir_.path() / "linux", linux_options);
    std::optional<View> reference;
    {
        ProcessOptions options = wine_options();
        ChildProcess linux_launcher(options, {platform::to_utf8(linux_inst.launcher)});
        reference = window_view(xvfb_.display(), 2min, failure_shown);
        ASSERT_TRUE(reference) << "the Linux launcher showed no failure screen";
        focus_and_key(xvfb_.display(), reference->window.id, "Escape");
        ASSERT_EQ(linux_launcher.wait(1min), 0);
    }
    save_view(*reference, dir_.path() / "linux.ppm");
    const std::size_t linux_requests = server.request_paths().size();

    const auto inst = install("1.4.0", dir_.path() / "windows");
    const std::string before = hash_tree(inst.root);
    // The watch that finds no window on the fast path sees this one.
    MapWatch watch(xvfb_.display(), dir_.path() / "xev.log");
    ASSERT_TRUE(watch.ready());
    auto launcher = launch(inst);
    const auto shown = window_view(xvfb_.display(), 2min, failure_shown);
    ASSERT_TRUE(shown) << "no failure screen under Wine";
    EXPECT_GE(watch.mapped(), 1);
    const fs::path shot = dir_.path() / "wine.ppm";
    save_view(*shown, shot);
    // Kept for a look by eye when asked: the Wine window and the Linux reference.
    if (const char* keep = std::getenv("ZORVAN_WINE_SCREENSHOTS")) {
        for (const char* name : {"wine.ppm", "linux.ppm"})
            fs::copy_file(dir_.path() / name, platform::path_from_utf8(keep) / name,
                          fs::copy_options::overwrite_existing);
    }
    const double agreement = text_agreement(*shown, *reference);
    RecordProperty("text_agreement", std::to_string(agreement));
    EXPECT_GT(agreement, 0.9)
        << "the Wine window's text differs from the Linux rendering of the sentence; see "
        << platform::to_utf8(shot);
    EXPECT_EQ(server.request_paths().size(), linux_requests + 1);

    // Enter: a second attempt asks the server again and ends on the same screen.
    ASSERT_TRUE(focus_and_key(xvfb_.display(), shown->window.id, "Return"));
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (server.request_paths().size() < linux_requests + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.request_paths().size(), linux_requests + 2);
    EXPECT_TRUE(window_view(xvfb_.display(), 1min, failure_shown));

    std::optional<int> status;
    for (int i = 0; i < 10 && !status; ++i) {
        focus_and_key(xvfb_.display(), shown->window.id, "Escape");
        status = launcher->wait(3s);
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(game_log_));
    EXPECT_EQ(hash_tree(inst.root), before);
}

// ---- the updater killed across the replacement --------------------------------------------------

// After a kill, the next start of the launcher that remains completes or rolls back the replacement and
// ends with the whole update: the game at 1.4.0 and exactly the package's tree.
TEST_F(Wine, KilledUpdaterLeavesAnInstallationWhoseLauncherStarts) {
    const auto files = windows_files("1.4.0");
    const Release release = make_release("1.4.0", files);
    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    server.publish(release);

    struct Kill {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;      // for the first run
        std::function<bool(const std::set<std::string>&)> moment;  // polled: kill when true
    };
    std::vector<Kill> kills;
    if (fs::exists(checkpoints_exe())) {
        // The test build of the updater names its stopping points: learn them from one whole run.
        const fs::path trace = dir_.path() / "trace.txt";
        const auto inst = install("1.3.0", dir_.path() / "trace", checkpoints_exe());
        expect_update_to_140(inst, files, {{"ZORVAN_CHECKPOINT_TRACE", wine_path(trace)}});
        if (HasFatalFailure()) return;
        std::vector<std::string> points;
        std::istringstream lines(read_file(trace));
        for (std::string point; std::getline(lines, point);) points.push_back(point);
        // A point repeats once per entry moved: its first and last stand for the rest (a Wine run
        // costs seconds).
        for (std::size_t i = 0; i < points.size(); ++i) {
            const bool first = i == 0 || points[i - 1] != points[i];
            const bool last = i + 1 == points.size() || points[i + 1] != points[i];
            if (!first && !last) continue;
            kills.push_back({std::to_string(i + 1) + "-" + points[i],
                             {{"ZORVAN_CHECKPOINT_STOP", std::to_string(i + 1)}},
                             nullptr});
        }
        ASSERT_FALSE(kills.empty()) << "the checkpoint build reached no point";
    } else {
        // Without it, the updater's wine process is killed when its work shows in the root's entries.
        auto has_prefix = [](const std::string& prefix) {
            return [prefix](const std::set<std::string>& names) {
                return std::any_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
            };
        };
        kills.push_back({"staging", {}, has_prefix(".staging-")});
        kills.push_back({"journal", {}, has_prefix(".updater-journal")});
        kills.push_back({"previous", {}, has_prefix(".previous-")});
    }

    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.name);
        fs::remove(game_log_);
        const auto inst = install("1.3.0", dir_.path() / kill.name,
                                  fs::exists(checkpoints_exe()) ? checkpoints_exe() : updater_exe());
        auto launcher = launch(inst, kill.env);
        if (kill.moment) {
            const std::string updater = wine_path(inst.root / "updater.exe");
            const auto deadline = std::chrono::steady_clock::now() + 3min;
            bool killed = false;
            while (!killed && !fs::exists(game_log_) && std::chrono::steady_clock::now() < deadline) {
                if (!kill.moment(root_entries(inst.root))) continue;
                for (int pid : processes_naming(updater)) killed = ::kill(pid, SIGKILL) == 0 || killed;
            }
            if (!killed) std::cerr << "[ note ] " << kill.name << ": the moment passed unseen\n";
        }
        EXPECT_EQ(launcher->wait(3min), 0);
        ASSERT_TRUE(wait_until_ended(inst.root, 3min));
        EXPECT_FALSE(fs::exists(game_log_) && kill.moment == nullptr) << "the updater went on after its stop";
        ASSERT_TRUE(fs::exists(inst.launcher)) << "no launcher left to start";

        // Windows cannot replace or remove the running launcher's file, so a launcher that finds a
        // journal leaves it to the updater, which finishes once that launcher has ended, removes the
        // previous tree and starts the launcher in place: the root is tidy at once.
        const bool journal = fs::exists(inst.root / ".updater-journal");
        fs::remove(game_log_);
        expect_update_to_140(inst, files);
        if (HasFatalFailure()) return;
        if (journal) {
            EXPECT_NE(updater_log(inst).find("recovered; started the launcher"), std::string::npos)
                << updater_log(inst);
        }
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
    auto launcher = start_windows(wine_options(), root / "game/Zorvan.exe");
    EXPECT_EQ(launcher->wait(std::chrono::minutes(2)), 0);
    ASSERT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
    EXPECT_EQ(read_file(game_log_), game_log_for("1.4.0", root / "game"));
}

// The user's Internet Options proxy settings, as Windows stores them: version, counter, flags (1 direct,
// 2 manual proxy, 4 proxy script), then the proxy list, the bypass list and the script's address,
// each after its length.
std::string connection_settings_hex(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                                    const std::string& script) {
    std::string blob;
    const auto put = [&blob](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(0x46);
    put(0);
    put(flags);
    for (const std::string* text : {&proxy, &bypass, &script}) {
        put(static_cast<std::uint32_t>(text->size()));
        blob += *text;
    }
    blob.append(32, '\0');
    static const char* const DIGITS = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : blob) {
        hex.push_back(DIGITS[c >> 4]);
        hex.push_back(DIGITS[c & 15]);
    }
    return hex;
}

// A company network's proxy settings: {proxy} and {script} stand for the proxy's address and the
// script's URL of the run.
struct SystemProxyCase {
    const char* name;
    std::uint32_t flags;
    const char* proxy;
    const char* bypass;
    const char* script;       // the script's URL; empty: none
    const char* script_says;  // what the served script answers; nullptr: nothing is served there
    bool through_proxy;
};

void PrintTo(const SystemProxyCase& c, std::ostream* os) {
    *os << c.name;
}

std::string filled(std::string text, const std::string& proxy, const std::string& script) {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{proxy}", proxy}, {"{script}", script}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    return text;
}

class SystemProxy : public Wine, public ::testing::WithParamInterface<SystemProxyCase> {};

// With no proxy variable set, the launcher reaches the server the way the user's system settings say,
// as a Windows player's browser would: the script's proxy first, the manual proxy when there is no
// script's answer, directly for a host on the bypass list or when the script says so.
TEST_P(SystemProxy, CurrentGameStartsTheWayTheSettingsSay) {
    const SystemProxyCase& row = GetParam();
    const fs::path root = install("1.4.0", dir_.path()).root;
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
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy_port);

    // The script over plain HTTP, as a company's web server hands it out.
    httplib::Server script_server;
    std::atomic<int> script_requests{0};
    const std::string script_says = row.script_says ? filled(row.script_says, proxy_address, "") : "";
    if (row.script_says)
        script_server.Get("/proxy.pac", [&](const httplib::Request&, httplib::Response& response) {
            ++script_requests;
            response.set_content("function FindProxyForURL(url, host) { return \"" + script_says + "\"; }",
                                 "application/x-ns-proxy-autoconfig");
        });
    const int script_port = script_server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(script_port, 0);
    std::thread script_thread([&] { script_server.listen_after_bind(); });
    struct Stop {
        httplib::Server& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{script_server, script_thread};
    const std::string script_url =
        filled(row.script, proxy_address, "http://127.0.0.1:" + std::to_string(script_port) + "/proxy.pac");

    ProcessOptions options = wine_options();
    std::erase_if(options.extra_env,
                  [](const auto& entry) { return entry.first == "NO_PROXY" || entry.first == "no_proxy"; });
    options.unset_env.insert(options.unset_env.end(), {"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"});
    const std::string key =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    const auto set =
        run_captured({"wine", "reg", "add", key, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                      connection_settings_hex(row.flags, filled(row.proxy, proxy_address, script_url),
                                              row.bypass, script_url),
                      "/f"},
                     options, std::chrono::minutes(2));
    ASSERT_EQ(set.status, 0) << set.err;

    auto launcher = start_windows(options, root / "game/Zorvan.exe");
    // The road itself (status, window or none) is the fast-path test's; here only the way to the server.
    // The tunnel can take longer than the launcher waits before it shows its window (on this test's
    // display).
    EXPECT_TRUE(launcher->wait(std::chrono::minutes(2)));
    EXPECT_TRUE(wait_for_file(game_log_, std::chrono::minutes(1)));
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{"/v1/version"});
    const std::string proxy_log = fs::exists(log) ? read_file(log) : std::string();
    const bool tunnelled =
        proxy_log.find("CONNECT localhost:" + std::to_string(ORIGIN_PORT)) != std::string::npos;
    EXPECT_EQ(tunnelled, row.through_proxy) << proxy_log;
    if (row.script_says) {
        EXPECT_GT(script_requests.load(), 0) << "the script was never fetched";
    }

    run_captured({"wine", "reg", "delete", key, "/v", "DefaultConnectionSettings", "/f"}, options,
                 std::chrono::minutes(2));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SystemProxy,
    ::testing::Values(SystemProxyCase{"ManualProxy", 3, "https={proxy}", "", "", nullptr, true},
                      SystemProxyCase{"ManualProxyBypassedForTheOrigin", 3, "https={proxy}",
                                      "updates.example;localhost", "", nullptr, false},
                      SystemProxyCase{"ProxyScript", 5, "", "", "{script}", "PROXY {proxy}", true},
                      // The script decides over the manual proxy, also for a direct connection.
                      SystemProxyCase{"ProxyScriptSaysDirect", 7, "{proxy}", "", "{script}", "DIRECT", false},
                      // A script that cannot be fetched leaves the manual proxy.
                      SystemProxyCase{"ProxyScriptMissing", 7, "{proxy}", "", "{script}", nullptr, true}),
    [](const auto& info) { return info.param.name; });

// ---- a Windows release published by the Linux tool ----------------------------------------------

// A studio's Linux CI publishes the Windows release with the Linux tool; Zorvan.exe installs it from
// the same origin the Linux launcher uses, naming itself in every request.
TEST_F(Wine, InstallsAWindowsReleaseThatTheLinuxToolPublished) {
    auto files = windows_files("1.4.0");
    const fs::path folder = dir_.path() / "game-1.4.0";
    for (const auto& [name, content] : files)
        if (name != "install.json") write_file(folder / name, content);
    const fs::path www = dir_.path() / "www";
    const auto packed = run_captured({ZORVAN_LINUX_RELEASE_TOOL, "pack", "--platform", "windows", "--game-folder",
                                      folder.string(), "--version", "1.4.0", "--secret-key",
                                      (fixtures_dir() / "release.secret").string(), "--out", www.string(),
                                      "--set-current"},
                                     {}, 2min);
    ASSERT_EQ(packed.status, 0) << packed.err;
    // The record is the tool's own writing.
    const auto record = run_captured(
        {"unzip", "-p", (www / "updates/windows/ZorvanTest-1.4.0-full.nupkg").string(), "install.json"}, {}, 1min);
    ASSERT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(nlohmann::json::parse(record.out)["launcher"], "Zorvan.exe");
    files["install.json"] = record.out;

    TestServer server(true, ORIGIN_PORT);
    for (const auto& entry : fs::recursive_directory_iterator(www))
        if (entry.is_regular_file())
            server.serve("/" + fs::relative(entry.path(), www).generic_string(), read_file(entry.path()));
    const auto inst = install("1.3.0", dir_.path() / "player");
    expect_update_to_140(inst, files);
    if (HasFatalFailure()) return;
    const std::string package = "ZorvanTest-1.4.0-full.nupkg";
    EXPECT_EQ(server.request_paths(),
              (std::vector<std::string>{VERSION, WINDOWS_UPDATES + "1.4.0.json", WINDOWS_UPDATES + "1.4.0.json.sig",
                                        WINDOWS_UPDATES + package, VERSION, VERSION}));
    for (const LoggedRequest& request : server.requests()) {
        const auto agent = request.headers.find("User-Agent");
        ASSERT_NE(agent, request.headers.end()) << request.path;
        EXPECT_EQ(agent->second, "Zorvan/" ZORVAN_BUILD_VERSION " (Windows)") << request.path;
    }
}

}  // namespace
}  // namespace zorvan::test
