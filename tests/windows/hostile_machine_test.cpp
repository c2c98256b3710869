// The windows preset's programs under Wine on machines as players have them: links in the game folder
// pointing elsewhere, read-only files, a scanner briefly holding each new file, a program holding a game
// file, names beyond ASCII, a differently cased path to the launcher and a long root. Each row is a fresh
// portable 1.3.0 installation whose real Zorvan.exe, started as a player starts it, updates it from the
// Linux-side HTTPS server and starts the game.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "wine_support.hpp"

namespace zorvan::test {
namespace {

[[maybe_unused]] const auto* const wine_prefix = ::testing::AddGlobalTestEnvironment(new WinePrefix);

fs::path holder_exe() {
    return built("tests/windows", "file-holder.exe");
}
fs::path scanner_exe() {
    return built("tests/windows", "staging-scanner.exe");
}

using Tree = std::map<std::string, std::string>;

// Every entry under `dir` as name -> content digest, "dir", or "link -> target" for a link, which is
// never entered. Names are taken lexically: fs::relative would resolve a link to where it points.
Tree entries_of(const fs::path& dir) {
    Tree entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
         it.increment(error)) {
        const std::string name = platform::to_utf8(it->path().lexically_relative(dir).generic_u8string());
        if (it->is_symlink())
            entries[name] = "link -> " + platform::to_utf8(fs::read_symlink(it->path()));
        else
            entries[name] = it->is_directory() ? "dir" : sha256_file_hex(it->path());
    }
    if (error) entries["(listing failed)"] = error.message();
    return entries;
}

std::string describe(const Tree& entries) {
    std::string text;
    for (const auto& [name, kind] : entries)
        text += "  " + name + "  " + (kind.starts_with("link") ? kind : kind.substr(0, 16)) + "\n";
    return text.empty() ? "  (empty)\n" : text;
}

// Files of a release, by name, made for `version` so that every update changes each of them.
Tree versioned(const Tree& files, const std::string& version) {
    Tree out;
    for (const auto& [name, content] : files) out[name] = content + " (" + version + ")\n";
    return out;
}

bool equal_ignoring_ascii_case(std::string a, std::string b) {
    for (auto* text : {&a, &b})
        std::transform(text->begin(), text->end(), text->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return a == b;
}

// The file calls the launcher and the updater make on the installation's own files, as Wine traces
// them when it turns a Windows path into its native form (separators shown doubled); the programs'
// reads of their own DLLs, process starts (a program and working folder that fit in MAX_PATH go in
// their plain form, which the system resolves itself) and the stand-in game's calls name none of
// these.
std::vector<std::string> traced_file_names(const std::string& trace) {
    static const std::string CALL = "RtlDosPathNameToNtPathName_U_WithStatus (L\"";
    static const char* const OURS[] = {".staging-",    ".previous-",  ".updater-journal",
                                       "\\\\packages", "updater.log", "update-failed",
                                       ".nupkg"};
    std::vector<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t call = line.find(CALL);
        if (call == std::string::npos) continue;
        const std::size_t start = call + CALL.size();
        const std::string name = line.substr(start, line.find('"', start) - start);
        if (std::any_of(std::begin(OURS), std::end(OURS),
                        [&](const char* ours) { return name.find(ours) != std::string::npos; }))
            names.push_back(name);
    }
    return names;
}

class HostileMachine : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto& program : {holder_exe(), scanner_exe()})
            ASSERT_TRUE(fs::exists(program)) << "the Windows build lacks " << platform::to_utf8(program);
    }

    // How one start of the launcher ended: the game started, the failure screen shown (its view kept),
    // or every program of the installation gone without either.
    struct Outcome {
        enum Kind { game, failure_screen, ended, timed_out } kind = timed_out;
        std::optional<View> screen;
        std::string what() const {
            switch (kind) {
                case game:
                    return "the game started";
                case failure_screen:
                    return "the launcher shows its failure screen";
                case ended:
                    return "every program ended without starting the game or showing a sentence";
                case timed_out:
                    return "neither the game nor a sentence within the limit";
            }
            return "?";
        }
    };

    Outcome await_outcome(const TestInstallation& inst, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(game_log_) && !read_file(game_log_).empty()) return {Outcome::game, std::nullopt};
            if (auto screen = window_view(xvfb_.display(), 100ms, failure_shown))
                return {Outcome::failure_screen, std::move(screen)};
            if (wait_until_ended(inst.root, 0ms)) {
                const bool started = fs::exists(game_log_) && !read_file(game_log_).empty();
                return {started ? Outcome::game : Outcome::ended, std::nullopt};
            }
            std::this_thread::sleep_for(200ms);
        }
        return {};
    }

    // Closes a failure screen with Escape and waits for the installation's programs to end, so the
    // next start begins from a quiet machine.
    void close_screen(const TestInstallation& inst, const View& screen) {
        for (int i = 0; i < 10 && !wait_until_ended(inst.root, 3s); ++i)
            focus_and_key(xvfb_.display(), screen.window.id, "Escape");
        EXPECT_TRUE(wait_until_ended(inst.root, 1min)) << "the launcher did not close";
    }

    // What the installation looks like, for failure messages.
    std::string state(const TestInstallation& inst) const {
        std::string root;
        for (const std::string& name : root_entries(inst.root)) root += " " + name;
        return "\nroot:" + root + "\ngame\\:\n" + describe(entries_of(inst.game)) + "updater.log:\n" +
               updater_log(inst);
    }

    // One start of the launcher at `program` (the player's shortcut) that must update to `version` and
    // start that version's game; false (with a failure naming what happened) otherwise.
    bool expect_updated(const TestInstallation& inst, const fs::path& program, const std::string& version,
                        const ProcessOptions& options, bool any_case_cwd = false) {
        fs::remove(game_log_);
        auto launcher = start_windows(options, program);
        const Outcome outcome = await_outcome(inst, 6min);
        if (outcome.kind != Outcome::game) {
            const auto status = launcher->wait(1s);
            ADD_FAILURE() << "the update to " << version << " did not start the game: " << outcome.what()
                          << " (the first launcher's status: "
                          << (status ? std::to_string(*status) : std::string("running")) << ")"
                          << state(inst);
            if (outcome.screen) close_screen(inst, *outcome.screen);
            wait_until_ended(inst.root, 2min);
            return false;
        }
        EXPECT_EQ(launcher->wait(1min), 0) << "the launcher that handed over";
        EXPECT_TRUE(wait_until_ended(inst.root, 2min)) << "the installation's programs did not end";
        const std::string log = read_file(game_log_);
        const std::string wanted = game_log_for(version, inst.game);
        if (any_case_cwd) {
            EXPECT_TRUE(equal_ignoring_ascii_case(log, wanted)) << log << " against " << wanted;
        } else {
            EXPECT_EQ(log, wanted) << state(inst);
        }
        return true;
    }

    // One start of the launcher whose update must fail for `reason`: the restarted launcher shows
    // EXTRACT's sentence, the game has not started and game\ is exactly as it was.
    void expect_refused(const TestInstallation& inst, const std::string& reason,
                        const ProcessOptions& options) {
        if (!extract_screen_) extract_screen_ = extract_reference();
        ASSERT_TRUE(extract_screen_) << "the Linux launcher showed no failure screen";
        const Tree before = entries_of(inst.game);
        fs::remove(game_log_);
        auto launcher = start_windows(options, inst.launcher);
        const Outcome outcome = await_outcome(inst, 6min);
        EXPECT_EQ(outcome.kind, Outcome::failure_screen) << outcome.what() << state(inst);
        if (outcome.screen) {
            const double agreement = text_agreement(*outcome.screen, *extract_screen_);
            EXPECT_GT(agreement, 0.9)
                << "the sentence shown is not EXTRACT's (agreement " << agreement << ")";
            close_screen(inst, *outcome.screen);
        }
        EXPECT_EQ(launcher->wait(1min), 0) << "the launcher that handed over";
        wait_until_ended(inst.root, 2min);
        EXPECT_NE(updater_log(inst).find(reason), std::string::npos)
            << "not refused for \"" << reason << "\"" << state(inst);
        EXPECT_EQ(entries_of(inst.game), before) << "game\\ changed:\n" << describe(entries_of(inst.game));
        EXPECT_FALSE(fs::exists(game_log_)) << "the game started";
        expect_no_leftovers(inst);
    }

    // The root holds the installation and the updater's log, nothing left over by an update.
    void expect_no_leftovers(const TestInstallation& inst) {
        std::set<std::string> root = root_entries(inst.root);
        root.erase("updater.log");
        EXPECT_EQ(root, (std::set<std::string>{".portable", "game", "packages", "updater.exe"}))
            << state(inst);
    }

    // Marks files read-only as Windows does (Wine keeps the attribute in the Unix mode bits).
    bool mark_read_only(const TestInstallation& inst, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const fs::path file = inst.game / platform::path_from_utf8(name);
            const auto marked = run_captured({"wine", "attrib", "+r", wine_path(file)}, wine_options(), 2min);
            struct stat info {};
            if (marked.status != 0 || ::stat(file.c_str(), &info) != 0 || (info.st_mode & 0222) != 0) {
                ADD_FAILURE() << "attrib +r did not mark " << name << " read-only: " << marked.err;
                return false;
            }
        }
        return true;
    }

    // A Windows helper program started directly under Wine, in `folder`.
    std::unique_ptr<ChildProcess> start_helper(const fs::path& program, const std::vector<std::string>& args,
                                               const fs::path& folder) {
        ProcessOptions options = wine_options();
        options.working_directory = folder;
        options.null_stdin = true;
        std::vector<std::string> argv{"wine", platform::to_utf8(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(options, argv);
    }

    // The Linux launcher's rendering of the failure screen whose sentence is EXTRACT: an installation
    // without its portable marker shows it before any request.
    std::optional<View> extract_reference() {
        InstallationOptions options;
        options.launcher_binary = ZORVAN_LINUX_LAUNCHER;
        options.portable = false;
        const auto inst = make_installation(dir_.path() / "linux", options);
        ChildProcess launcher(wine_options(), {platform::to_utf8(inst.launcher)});
        auto view = window_view(xvfb_.display(), 2min, failure_shown);
        if (view) focus_and_key(xvfb_.display(), view->window.id, "Escape");
        if (!launcher.wait(1min)) launcher.stop();
        return view;
    }

    std::optional<View> extract_screen_;  // extract_reference(), once a row needs it
};

// A helper of a row: the program, its log and its stop file.
struct Helper {
    std::unique_ptr<ChildProcess> process;
    fs::path log;
    fs::path stop;

    // Ends it through its stop file, or by force after a minute.
    void end() {
        if (!process) return;
        write_file(stop, "stop\n");
        if (!process->wait(1min)) process->stop();
        process.reset();
    }
};

// What a row's hooks work on.
struct Player {
    TestInstallation inst;
    fs::path outside;  // a folder outside the installation, for links to point at
    Tree outside_before;
    Helper helper;
    ProcessOptions options;  // the launcher's
};

// Each row: a fresh 1.3.0 installation with the row's files beside the game, made hostile by the row,
// updated by its launcher to each version in turn; then the game folder holds exactly that release's
// files (and the player's entries the row names), the root no leftover, and the game has started.
TEST_F(HostileMachine, UpdatesAndStartsTheGame) {
    struct Machine {
        std::string name;
        fs::path base;     // the installation's folder below the test's
        Tree installed{};  // the row's files of the installed 1.3.0, beside the default ones
        Tree released{};   // the row's files of each release
        std::vector<std::string> versions{"1.4.0"};
        std::string game_folder_as_started = "game";  // as the player's shortcut spells it
        // Under Wine's file trace, which slows every call: only the calls' names are judged.
        bool traced = false;
        // A row Wine cannot pass as Windows does: the update must fail for this reason (from the
        // updater's log), the restarted launcher say EXTRACT's sentence and game\ stay as it was.
        std::string refused_under_wine{};
        std::set<std::string> players{};                            // entries of game\ that stay the player's
        std::function<bool(Player&, const std::string&)> before{};  // before each update
        std::function<void(Player&)> after{};                       // after the last
        std::vector<std::pair<std::string, std::string>> env{};
    };

    // A Unix directory link, which Wine shows as a reparse-point folder, to files outside the root.
    const auto link_mods = [](Player& player, const std::string& version) {
        if (version != "1.4.0") return true;
        write_file(player.outside / "save1.dat", "the player's save\n");
        write_file(player.outside / "shaders/cache.bin", std::string(4096, '\x5a'));
        fs::create_directory_symlink(player.outside, player.inst.game / "mods");
        player.outside_before = entries_of(player.outside);
        return true;
    };
    const auto target_untouched = [](Player& player) {
        EXPECT_TRUE(fs::is_directory(player.outside))
            << "the link's target folder outside the installation is gone: "
            << platform::to_utf8(player.outside);
        EXPECT_EQ(entries_of(player.outside), player.outside_before)
            << "the link's target outside the installation changed:\n"
            << describe(entries_of(player.outside));
    };

    const auto start_scanner = [this](int hold_ms) {
        return [this, hold_ms](Player& player, const std::string&) {
            player.helper.log = player.outside / "scanner.log";
            player.helper.stop = player.outside / "scanner.stop";
            fs::create_directories(player.outside);
            player.helper.process =
                start_helper(scanner_exe(),
                             {wine_path(player.inst.root), std::to_string(hold_ms),
                              wine_path(player.helper.log), wine_path(player.helper.stop)},
                             player.outside);
            const auto deadline = std::chrono::steady_clock::now() + 2min;
            while (!(fs::exists(player.helper.log) && read_file(player.helper.log).starts_with("watching")) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(fs::exists(player.helper.log)) << "the scanner did not start";
            return fs::exists(player.helper.log);
        };
    };
    const auto scanner_held_files = [](Player& player) {
        player.helper.end();
        const std::string log = fs::exists(player.helper.log) ? read_file(player.helper.log) : "";
        EXPECT_NE(log.find("held .staging-"), std::string::npos)
            << "the scanner held no staging file, so the row proves nothing; its log:\n"
            << log;
    };

    // A root of a little over 230 characters as Windows shows it, as players' deep folders are: every
    // path of the installed game still fits in MAX_PATH (259 characters and the terminator), so the
    // game starts as any other would, while the release's longest name below the staging and previous
    // folders, a few characters longer than "game", does not.
    constexpr std::size_t LONG_ROOT = 232;
    constexpr std::size_t MAX_PATH_TEXT = 259;
    const std::size_t base_length = wine_path(dir_.path()).size();
    const std::size_t padding = base_length + 16 < LONG_ROOT ? LONG_ROOT - base_length - 16 : 1;
    const fs::path long_base = std::string("long-root-") + std::string(padding, 'x');  // then "\root"
    const std::size_t long_root = wine_path(dir_.path() / long_base / "root").size();
    // "\\game\\" and the name take what is left; a test folder too deep for that fails the rows.
    const std::size_t longest_room = long_root + 6 + 18 <= MAX_PATH_TEXT ? MAX_PATH_TEXT - long_root - 6 : 18;
    const std::string longest = "data/longest/" + std::string(longest_room - 17, 'n') + ".txt";
    const Tree at_the_limit = {{longest, "a name as long as the game folder allows"}};
    std::string traced_name = long_base.string();
    traced_name.back() = 't';  // as long, beside it
    const fs::path traced_base = traced_name;
    const fs::path trace = dir_.path() / "long-root-trace.txt";

    const std::vector<Machine> machines = {
        {.name = "a link in game to a folder outside, a name the package does not hold",
         .base = "link-kept",
         .players = {"mods"},
         .before = link_mods,
         .after =
             [&](Player& player) {
                 const fs::path link = player.inst.game / "mods";
                 EXPECT_TRUE(fs::is_symlink(link)) << "the player's link is gone" << state(player.inst);
                 if (fs::is_symlink(link)) {
                     EXPECT_EQ(fs::read_symlink(link), player.outside);
                 }
                 target_untouched(player);
             }},
        // On Windows the updater removes such a link through a handle on the reparse point itself and
        // the package's folder moves in. Wine shows a Unix link to a folder as a reparse point but
        // opens, renames and deletes what it points to, never the link, so no Win32 call can remove
        // it as a link there: the updater must refuse before anything moves, and never touch the target.
        {.name = "a link in game to a folder outside, a name the package holds",
         .base = "link-replaced",
         .released = {{"mods/readme.txt", "mods of the release"}},
         .refused_under_wine = "cannot remove the link",
         .before = link_mods,
         .after =
             [&](Player& player) {
                 const fs::path link = player.inst.game / "mods";
                 EXPECT_TRUE(fs::is_symlink(link)) << "the player's link is gone" << state(player.inst);
                 if (fs::is_symlink(link)) {
                     EXPECT_EQ(fs::read_symlink(link), player.outside);
                 }
                 target_untouched(player);
             }},
        {.name = "read-only files in game, two updates in a row",
         .base = "read-only",
         .installed = {{"settings.cfg", "the player's settings"}, {"data/level1.txt", "level one"}},
         .released = {{"settings.cfg", "settings"}},
         .versions = {"1.4.0", "1.5.0"},
         .before =
             [this](Player& player, const std::string&) {
                 return mark_read_only(player.inst, {"settings.cfg", "data/level1.txt"});
             }},
        {.name = "a scanner holding each new staging file for 300 ms",
         .base = "scanner-300",
         .before = start_scanner(300),
         .after = scanner_held_files},
        {.name = "a scanner holding each new staging file for 700 ms",
         .base = "scanner-700",
         .before = start_scanner(700),
         .after = scanner_held_files},
        {.name = "a scanner holding each new staging file for 1500 ms",
         .base = "scanner-1500",
         .before = start_scanner(1500),
         .after = scanner_held_files},
        {.name = "names beyond ASCII, top-level and nested, in the old and the new tree",
         .base = "names",
         .installed = {{"Gr\u00f6\u00dfe.cfg", "old size"},
                       {"donn\u00e9es/\u00e9.txt", "old data"},
                       {"\U0001d11e notes.txt", "old notes"}},
         .released = {{"Gr\u00f6\u00dfe.cfg", "size"},
                      {"donn\u00e9es/\u00e9.txt", "data"},
                      {"donn\u00e9es/\u00f1/\u00fc.txt", "deeper data"},
                      {"\U0001d11e notes.txt", "notes"},
                      {"\u65e5\u672c/\U0001f600.bin", "beyond the basic plane"}}},
        {.name = "the launcher started through GAME when the folder is game",
         .base = "cased",
         .game_folder_as_started = "GAME"},
        {.name = "a root of more than 230 characters", .base = long_base, .released = at_the_limit},
        {.name = "a root of more than 230 characters, its file calls traced",
         .base = traced_base,
         .released = at_the_limit,
         .traced = true,
         .after =
             [&](Player& player) {
                 // Wine ignores MAX_PATH; that the calls could pass it on Windows shows in their names.
                 const std::string traced = fs::exists(trace) ? read_file(trace) : "";
                 const auto names = traced_file_names(traced);
                 EXPECT_FALSE(names.empty()) << "no traced file call named the installation's own files, in "
                                             << traced.size() << " bytes of Wine's trace";
                 std::string plain;
                 int shown = 0;
                 for (const std::string& name : names)
                     if (!name.starts_with("\\\\\\\\?\\\\") && ++shown <= 8) plain += "  " + name + "\n";
                 EXPECT_TRUE(plain.empty())
                     << "file calls on the installation without an extended-length path, among "
                     << names.size() << ":\n"
                     << plain << (shown > 8 ? "  ...\n" : "") << state(player.inst);
             },
         .env = {{"WINEDEBUG", "-all,+file"}}},
    };

    for (const Machine& machine : machines) {
        if (const char* only = std::getenv("ZORVAN_HOSTILE_ROW");
            only && machine.name.find(only) == std::string::npos)
            continue;
        SCOPED_TRACE("row: " + machine.name);
        fs::remove(game_log_);
        Player player;
        player.outside = dir_.path() / machine.base.filename().concat("-outside");
        player.inst = install("1.3.0", dir_.path() / machine.base);
        for (const auto& [name, content] : versioned(machine.installed, "1.3.0"))
            write_file(player.inst.game / platform::path_from_utf8(name), content);
        if (machine.base.string().starts_with("long-root-")) {
            const std::string root = wine_path(player.inst.root);
            EXPECT_GT(root.size(), 230u) << root;
            // The shape the row is about: the game's paths fit in MAX_PATH, the staging folder's do not.
            EXPECT_EQ((root + "\\game\\" + longest).size(), MAX_PATH_TEXT) << root;
            EXPECT_GT((root + "\\.staging-0\\" + longest).size(), 260u) << root;
        }

        player.options = wine_options(machine.env);
        if (!machine.env.empty()) {
            // The row's variables replace the common ones of the same name.
            std::erase_if(player.options.extra_env, [&](const auto& entry) {
                return std::any_of(machine.env.begin(), machine.env.end(),
                                   [&](const auto& mine) { return mine.first == entry.first; }) &&
                       std::find(machine.env.begin(), machine.env.end(), entry) == machine.env.end();
            });
            player.options.stderr_file = trace;
        }

        TestServer server(true, ORIGIN_PORT);
        Tree files;
        bool updated = true;
        for (const std::string& version : machine.versions) {
            SCOPED_TRACE("update to " + version);
            files = windows_files(version);
            files.merge(versioned(machine.released, version));
            server.publish(make_release(version, files));
            server.serve_version(version);
            // Each row's faults are its own: no assertion here ends the table.
            if (machine.before && !machine.before(player, version)) {
                updated = false;
                break;
            }
            if (!machine.refused_under_wine.empty()) {
                expect_refused(player.inst, machine.refused_under_wine, player.options);
                updated = false;
                break;
            }
            if (machine.traced) {
                auto launcher = start_windows(player.options, player.inst.launcher);
                const Outcome outcome = await_outcome(player.inst, 6min);
                std::cerr << "[ note ] " << machine.name << ": " << outcome.what() << "\n";
                if (outcome.screen) close_screen(player.inst, *outcome.screen);
                wait_until_ended(player.inst.root, 2min);
                updated = false;
                break;
            }
            updated =
                expect_updated(player.inst, player.inst.root / machine.game_folder_as_started / "Zorvan.exe",
                               version, player.options, machine.game_folder_as_started != "game");
            if (!updated) break;
        }
        if (machine.after) machine.after(player);
        player.helper.end();
        if (!updated) continue;  // said already, or the trace's row
        Tree game = entries_of(player.inst.game);
        for (const std::string& name : machine.players)
            std::erase_if(game, [&](const auto& entry) {
                return entry.first == name || entry.first.starts_with(name + "/");
            });
        EXPECT_EQ(game, expected_tree(files)) << "game\\ is not exactly the release:\n" << describe(game);
        expect_no_leftovers(player.inst);
    }
}

// A game file held open by another program for longer than the updater retries: the update fails and
// leaves the installation as it was, the restarted launcher says so, and once the program has let go
// the next start updates and starts the game.
TEST_F(HostileMachine, HeldGameFileFailsUnchangedThenTheNextStartUpdates) {
    const auto reference = extract_reference();
    ASSERT_TRUE(reference) << "the Linux launcher showed no failure screen";

    const Tree files = windows_files("1.4.0");
    TestServer server(true, ORIGIN_PORT);
    server.publish(make_release("1.4.0", files));
    server.serve_version("1.4.0");
    const auto inst = install("1.3.0", dir_.path() / "held");
    const Tree before = entries_of(inst.game);

    // Started in game\ and given a relative name, so its command line does not name the root.
    Helper holder{nullptr, dir_.path() / "holder.ready", dir_.path() / "holder.stop"};
    holder.process = start_helper(
        holder_exe(), {wine_path(holder.log), wine_path(holder.stop), "ZorvanGame.exe"}, inst.game);
    ASSERT_TRUE(wait_for_file(holder.log, 2min)) << "the holder did not open game\\ZorvanGame.exe";

    auto launcher = launch(inst);
    const Outcome held = await_outcome(inst, 6min);
    ASSERT_EQ(held.kind, Outcome::failure_screen) << held.what() << state(inst);
    EXPECT_EQ(launcher->wait(1min), 0) << "the launcher that handed over";
    const double agreement = text_agreement(*held.screen, *reference);
    EXPECT_GT(agreement, 0.9) << "the sentence shown is not EXTRACT's (agreement " << agreement << ")";
    EXPECT_EQ(entries_of(inst.game), before) << "game\\ changed:\n" << describe(entries_of(inst.game));
    expect_no_leftovers(inst);
    EXPECT_FALSE(fs::exists(game_log_)) << "the game started";
    close_screen(inst, *held.screen);
    if (HasFatalFailure()) return;

    holder.end();
    expect_updated(inst, inst.launcher, "1.4.0", wine_options());
    EXPECT_EQ(entries_of(inst.game), expected_tree(files)) << describe(entries_of(inst.game));
    expect_no_leftovers(inst);
}

}  // namespace
}  // namespace zorvan::test
