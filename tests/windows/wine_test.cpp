// The windows preset's programs under Wine, in real temporary installations, against a Linux-side
// HTTPS server on the launcher's baked-in origin: the fast path, the whole update road (also from a
// folder whose name needs Windows' quoting rules and UTF-16), delta updates rebuilt from the installed
// folder, the failure screen read from its pixels, and the updater killed across its replacement of the
// game folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "wine_support.hpp"

namespace zorvan::test {
namespace {

[[maybe_unused]] const auto* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

using Wine = WineTest;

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
        // The applied package is spent: the next delta's base is the game folder.
        EXPECT_EQ(root_entries(inst.packages), std::set<std::string>{});
    }
}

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

// ---- delta updates ----------------------------------------------------------------------------------

const std::vector<std::string> DELTA_RELEASES = {"1.2.0", "1.3.0", "1.4.0"};

std::string full_name(const std::string& version) {
    return "ZorvanTest-" + version + "-full.nupkg";
}
std::string delta_name(const std::string& version, const std::string& base) {
    return "ZorvanTest-" + version + "-delta_" + base + ".nupkg";
}

// Incompressible bytes, the same for every seed value, like a game's packed assets.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// What each release inserts into the asset: text, so the delta carries it compressed (a ZSTD piece;
// noise would go as it is).
constexpr std::size_t INSERTED = 96 << 10;
std::string inserted_text(std::size_t release) {
    std::string text;
    for (int line = 0; text.size() < INSERTED; ++line)
        text += "release " + std::to_string(release) + " adds line " + std::to_string(line) + "\n";
    text.resize(INSERTED);
    return text;
}

// The files of release `index` of DELTA_RELEASES, install.json aside (the tool writes it): the same
// programs throughout; each release inserts text into the middle of a 6 MiB asset of noise (the rest
// is copied from the installed file) and changes a level; 1.4.0 removes old.txt and adds new.txt.
std::map<std::string, std::string> delta_game_files(std::size_t index) {
    std::map<std::string, std::string> files;
    files["Zorvan.exe"] = read_file(zorvan_exe());
    files["ZorvanGame.exe"] = read_file(game_exe());
    files["data/level1.txt"] = "level 1 of " + DELTA_RELEASES[index] + "\n";
    if (index < 2) files["data/old.txt"] = "only before 1.4.0\n";
    if (index == 2) files["data/new.txt"] = "only in 1.4.0\n";
    std::string asset = noise(6 << 20, 7);
    for (std::size_t k = 1; k <= index; ++k) asset.insert(asset.size() / 2, inserted_text(k));
    files["data/assets.pak"] = asset;
    return files;
}

struct DeltaRow {
    const char* name;
    std::string installed;
    std::function<void(const fs::path& releases)> arrange;  // the served updates/windows folder
    std::vector<std::string> fetched;                       // packages and deltas, in order
    bool refused;                                           // a reason reaches updater.log
};

void PrintTo(const DeltaRow& row, std::ostream* os) {
    *os << row.name;
}

// The Linux tool publishes the three releases into one folder, each with a delta from the one before;
// the player's installation is the Windows tool's portable ZIP, so the installed folder holds exactly
// the base package's files (a rebuild from anything else is rightly refused).
class DeltaUnderWine : public Wine, public ::testing::WithParamInterface<DeltaRow> {
protected:
    void SetUp() override {
        Wine::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        www_ = dir_.path() / "www";
        std::string last_pack;
        for (std::size_t i = 0; i < DELTA_RELEASES.size(); ++i) {
            const std::string& version = DELTA_RELEASES[i];
            const fs::path folder = game_folder(version);
            for (const auto& [name, content] : delta_game_files(i)) write_file(folder / name, content);
            const std::string key = (fixtures_dir() / "release.secret").string();
            std::vector<std::string> argv = {ZORVAN_LINUX_RELEASE_TOOL, "pack", "--platform", "windows",
                                             "--game-folder", folder.string(), "--version", version,
                                             "--secret-key", key, "--out", www_.string()};
            if (i > 0) {
                argv.push_back("--delta-from");
                argv.push_back((releases() / full_name(DELTA_RELEASES[i - 1])).string());
            }
            if (i + 1 == DELTA_RELEASES.size()) argv.push_back("--set-current");
            const auto packed = run_captured(argv, {}, 5min);
            ASSERT_EQ(packed.status, 0) << packed.err;
            if (i + 1 == DELTA_RELEASES.size()) last_pack = packed.out;
        }
        // 1.4.0's delta patches the asset and is smaller than the inserted text: the asset's noise is
        // copied from the installed file and the text carried compressed, so a rebuild uses both.
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(last_pack, counts,
                                      std::regex(R"((\d+) files copied, (\d+) patched, (\d+) whole)")))
            << last_pack;
        EXPECT_GE(std::stoi(counts[2]), 1) << last_pack;
        const auto delta_size = fs::file_size(releases() / delta_name("1.4.0", "1.3.0"));
        EXPECT_LT(delta_size, INSERTED) << last_pack;
        RecordProperty("delta_bytes", std::to_string(delta_size));
        RecordProperty("full_bytes", std::to_string(fs::file_size(releases() / full_name("1.4.0"))));
    }

    fs::path game_folder(const std::string& version) const { return dir_.path() / ("game-" + version); }
    fs::path releases() const { return www_ / "updates" / "windows"; }

    // Unpacked from the player's ZIP as a player would.
    TestInstallation portable(const std::string& version) {
        const fs::path zip = dir_.path() / ("Zorvan-" + version + ".zip");
        const auto made = run_captured({"wine", platform::to_utf8(release_exe()), "portable", "--game-folder",
                                        wine_path(game_folder(version)), "--version", version, "--updater",
                                        wine_path(updater_exe()), "--out", wine_path(zip)},
                                       wine_options(), 3min);
        EXPECT_EQ(made.status, 0) << made.err;
        const fs::path player = dir_.path() / "player";
        EXPECT_EQ(run_program({"unzip", "-q", platform::to_utf8(zip), "-d", platform::to_utf8(player)}), 0);
        const fs::path root = player / "Zorvan";
        return {root, root / "game", root / "game" / "Zorvan.exe", root / "packages"};
    }

    fs::path www_;
};

// The Windows launcher rebuilds 1.4.0's package from the installed folder and hands it to the updater;
// a delta it refuses leaves the full package. Either way the game starts at 1.4.0 with exactly the
// package's files and nothing is left in packages/.
TEST_P(DeltaUnderWine, UpdatesTo140FromTheInstalledFolder) {
    const DeltaRow& row = GetParam();
    if (row.arrange) row.arrange(releases());
    TestServer server(true, ORIGIN_PORT);
    for (const auto& entry : fs::recursive_directory_iterator(www_))
        if (entry.is_regular_file())
            server.serve("/" + fs::relative(entry.path(), www_).generic_string(), read_file(entry.path()));

    const auto inst = portable(row.installed);
    if (HasFailure()) return;
    auto files = delta_game_files(DELTA_RELEASES.size() - 1);
    const auto record =
        run_captured({"unzip", "-p", (releases() / full_name("1.4.0")).string(), "install.json"}, {}, 1min);
    ASSERT_EQ(record.status, 0) << record.err;
    files["install.json"] = record.out;

    expect_update_to_140(inst, files);
    if (HasFatalFailure()) return;
    std::vector<std::string> expected = {VERSION, WINDOWS_UPDATES + "1.4.0.json",
                                         WINDOWS_UPDATES + "1.4.0.json.sig"};
    for (const std::string& name : row.fetched) expected.push_back(WINDOWS_UPDATES + name);
    expected.insert(expected.end(), {VERSION, VERSION});
    EXPECT_EQ(server.request_paths(), expected) << updater_log(inst);
    EXPECT_EQ(root_entries(inst.packages), std::set<std::string>{});

    const std::string log = updater_log(inst);
    const std::string refused = "delta refused: ";
    const std::size_t at = log.find(refused);
    if (row.refused) {
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GT(log.find('\n', at), at + refused.size()) << "an empty reason: " << log;
    } else {
        EXPECT_EQ(at, std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeltaUnderWine,
    ::testing::Values(
        DeltaRow{"DeltaAlone", "1.3.0", nullptr, {delta_name("1.4.0", "1.3.0")}, false},
        // Signed again after the damage: the download passes its SHA-256 test, the rebuild refuses.
        DeltaRow{"DamagedDelta",
                 "1.3.0",
                 [](const fs::path& releases) {
                     const std::string name = delta_name("1.4.0", "1.3.0");
                     std::string bytes = read_file(releases / name);
                     for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096 && i < bytes.size();
                          ++i)
                         bytes[i] = static_cast<char>(~bytes[i]);
                     replace_signed_asset(releases, "1.4.0", name, bytes);
                 },
                 {delta_name("1.4.0", "1.3.0"), full_name("1.4.0")},
                 true},
        // Two releases behind: 1.4.0's feed lends 1.3.0's delta, and the player needs no package.
        DeltaRow{"ChainOfTwo",
                 "1.2.0",
                 nullptr,
                 {delta_name("1.3.0", "1.2.0"), delta_name("1.4.0", "1.3.0")},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::test
