// The updater killed at every named point of extraction and of both replacement paths (atomic
// exchange, and the journal that Windows always takes), then the real launcher started as the player
// would: the game folder must be exactly the old or the new tree, no staging, previous or journal left,
// and the game started at the tree's version. The updater's test build stops itself at the N-th
// point, so each kill lands exactly where it is meant to.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "leftovers.hpp"
#include "test_support.hpp"

namespace zorvan::test {
namespace {

constexpr int ORIGIN_PORT = 48443;
// 137, the status by which shells report a process ended by signal 9, SIGKILL.
constexpr int KILLED = 128 + 9;
constexpr int WORKERS = 8;

// Returns an empty string when the record is missing, is not valid JSON or has no version string;
// the test's server turns that into an error response.
std::string record_version(const fs::path& game) {
    try {
        return nlohmann::json::parse(read_file(game / "install.json"))["version"].get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

// Big files are hard links: the updater only ever renames, never writes into an existing file.
void copy_linked(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory())
            fs::create_directories(target);
        else if (it->file_size() > 1'000'000)
            fs::create_hard_link(it->path(), target);
        else
            fs::copy_file(it->path(), target);
    }
}

class KillProof : public ::testing::Test {
protected:
    // Declared first, because the initialisers of the two paths below use it.
    TempDir dir_;
    fs::path base_ = dir_.path() / "base";  // the pristine 1.3.0 installation
    fs::path package_ = dir_.path() / "ZorvanTest-1.4.0-full.nupkg";
    std::string old_hash_, new_hash_;

    // Builds the old installation and the new package, then takes the hash of both results. The
    // new hash comes from a real, uninterrupted apply on a copy, so later runs are compared with
    // what the updater itself produces, permissions and all other handling included.
    void SetUp() override {
        InstallationOptions options;
        options.version = "1.3.0";
        options.updater_binary = UPDATER_CHECKPOINTS_BINARY;
        TestInstallation inst = make_installation(base_, options);
        fs::copy_file(LAUNCHER_BINARY, inst.launcher,
                      fs::copy_options::overwrite_existing);  // no window module needed
        // The old tree has d0 to d4 with two files each, the package d0 to d7 with three. Together
        // with old-only.txt and the t files this gives files that are replaced, added and dropped,
        // so a mixture of both trees matches neither hash.
        for (int d = 0; d < 5; ++d)
            for (int f = 0; f < 2; ++f)
                write_file(inst.game / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                           "old " + std::to_string(d));
        write_file(inst.game / "old-only.txt", "only in 1.3.0");
        write_file(inst.game / "t0.txt", "old t0");

        std::vector<ZipEntry> entries = {
            {.name = "install.json", .content = install_record("ZorvanTest", "1.4.0"), .unix_mode = 0100644},
            {.name = "Zorvan", .content = read_file(LAUNCHER_BINARY), .unix_mode = 0100755},
            {.name = "ZorvanGame.exe", .content = game_script("1.4.0"), .unix_mode = 0100755}};
        // The content differs from file to file: d1/f2 holds "new 12".
        for (int d = 0; d < 8; ++d)
            for (int f = 0; f < 3; ++f)
                entries.push_back({.name = "d" + std::to_string(d) + "/f" + std::to_string(f),
                                   .content = "new " + std::to_string(d * 10 + f),
                                   .unix_mode = 0100644});
        for (int t = 0; t < 6; ++t)
            entries.push_back({.name = "t" + std::to_string(t) + ".txt",
                               .content = "new t" + std::to_string(t),
                               .unix_mode = 0100644});
        write_zip(package_, entries);

        old_hash_ = hash_tree(inst.game);
        const fs::path fresh = dir_.path() / "fresh";
        copy_linked(base_, fresh);
        ASSERT_EQ(run_program(apply(fresh / "root")), 0) << read_file(fresh / "root" / "updater.log");
        new_hash_ = hash_tree(fresh / "root" / "game");
        // With equal hashes the later comparison could not tell the two trees apart.
        ASSERT_NE(old_hash_, new_hash_);
        fs::remove_all(fresh);
    }

    // Runs without a restart, because the test starts the launcher itself after the kill.
    std::vector<std::string> apply(const fs::path& root) const {
        return {UPDATER_CHECKPOINTS_BINARY,
                "apply",
                "--package",
                package_.string(),
                "--silent",
                "--norestart",
                "--root",
                root.string(),
                "--packageDir",
                (root / "packages").string()};
    }

    static std::vector<std::pair<std::string, std::string>> path_env(bool journal) {
        return {{"ZORVAN_CHECKPOINT_JOURNAL", journal ? "1" : "0"}};
    }

    // The points one uninterrupted run passes, in order.
    std::vector<std::string> trace(bool journal) {
        const fs::path root = dir_.path() / "trace" / "root";
        copy_linked(base_ / "root", root);
        const fs::path file = dir_.path() / "trace.txt";
        auto env = path_env(journal);
        env.emplace_back("ZORVAN_CHECKPOINT_TRACE", file.string());
        // Not an ASSERT, which cannot be used in a function that returns a value. The test checks
        // HasFailure() after both traces instead.
        EXPECT_EQ(run_program(apply(root), {}, std::chrono::seconds(120), env), 0);
        std::vector<std::string> points;
        std::istringstream lines(read_file(file));
        for (std::string line; std::getline(lines, line);) points.push_back(line);
        fs::remove_all(dir_.path() / "trace");
        fs::remove(file);
        return points;
    }
};

TEST_F(KillProof, EveryPointOfBothPathsEndsOldOrNewAndTheGameStarts) {
    const std::vector<std::string> exchange_points = trace(false);
    const std::vector<std::string> journal_points = trace(true);
    ASSERT_FALSE(HasFailure());
    struct Run {
        bool journal;
        int stop;  // 1-based point
        std::string point;
        int recovery_stop = 0;  // when set, a recovery run is killed at this point of its own first
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < exchange_points.size(); ++i)
        runs.push_back({false, int(i) + 1, exchange_points[i]});
    // Turns true at "journal-written" and stays so. From there on, apart from the two points at
    // which the journal is gone, each point gets three runs: one that goes straight to the
    // launcher, and two whose recovery is killed at its first or second point.
    bool journal_written = false;
    for (std::size_t i = 0; i < journal_points.size(); ++i) {
        runs.push_back({true, int(i) + 1, journal_points[i]});
        journal_written = journal_written || journal_points[i] == "journal-written";
        // Cut off while the journal is there: the recovery that follows is killed too.
        if (journal_written && journal_points[i] != "journal-removed" &&
            journal_points[i] != "previous-removed")
            for (int recovery_stop : {1, 2})
                runs.push_back({true, int(i) + 1, journal_points[i], recovery_stop});
    }
    // A guard against a trace that is too short. The package has 33 files with three extraction
    // points each, which makes 99 per path and 198 for both; the points of the swap and the killed
    // recoveries have to bring the rest.
    ASSERT_GE(runs.size(), 200u);

    // The launcher asks for the version of whatever tree it finds after its own recovery, so the
    // game starts whenever that tree is whole, and an attempt to update (which needs a window, and
    // there is no display) fails the run.
    TestServer server(true, ORIGIN_PORT);
    // Lets one launcher run at a time, because the single server answers for the one tree in
    // current_game. The path has a mutex of its own: a worker holds its turn while it waits for
    // the launcher, and the request of that launcher needs the path, so one mutex for both would
    // deadlock.
    std::mutex launcher_turn;
    fs::path current_game;
    std::mutex current_mutex;
    server.on_get("/v1/version", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(current_mutex);
        const std::string version = record_version(current_game);
        if (version.empty()) {
            response.status = 500;
            return;
        }
        response.set_content("{\"version\": \"" + version + "\"}", "application/json");
    });

    std::mutex results_mutex;
    // Counts only runs that went through without a fault.
    std::map<std::string, int> killed;  // by path and point
    std::vector<std::string> faults;
    std::atomic<std::size_t> next{0};
    auto worker = [&](int number) {
        // The atomic increment gives each index to exactly one worker; a worker ends when it draws
        // one past the last run.
        for (std::size_t index; (index = next++) < runs.size();) {
            const Run& run = runs[index];
            // The name groups the runs in the summary, so the "extract-begin" kills of all package
            // files share one count. The point number goes only into `where`, to tell single runs
            // apart in a message.
            const std::string name = std::string(run.journal ? "journal " : "exchange ") + run.point +
                                     (run.recovery_stop ? ", then its recovery" : "");
            const std::string where = name + " (point " + std::to_string(run.stop) + ")";
            // One folder per worker, emptied at the end of each run, so parallel runs never share
            // a tree.
            const fs::path base = dir_.path() / ("w" + std::to_string(number));
            const fs::path root = base / "root";
            copy_linked(base_ / "root", root);
            auto env = path_env(run.journal);
            env.emplace_back("ZORVAN_CHECKPOINT_STOP", std::to_string(run.stop));
            const int status = run_program(apply(root), {}, std::chrono::seconds(120), env);

            std::string fault;
            // A status of 0 is a fault too: the updater then finished without reaching the point
            // at which it should have stopped.
            if (status != KILLED) fault = where + ": the updater ended with " + std::to_string(status);
            if (fault.empty() && run.recovery_stop) {
                auto recovery_env = path_env(true);
                recovery_env.emplace_back("ZORVAN_CHECKPOINT_STOP", std::to_string(run.recovery_stop));
                const int recovered =
                    run_program({UPDATER_CHECKPOINTS_BINARY, "recover", "--root", root.string(), "--silent"},
                                {}, std::chrono::seconds(120), recovery_env);
                // A recovery with fewer points than the stop ends by itself.
                if (recovered != KILLED && recovered != 0)
                    fault = where + ": the recovery ended with " + std::to_string(recovered);
            }
            if (fault.empty()) {
                // Held until the tree has been checked, so current_game stays the same for the
                // whole life of this launcher.
                std::lock_guard turn(launcher_turn);
                {
                    // The inner block releases the path before the launcher starts and the server
                    // has to read it.
                    std::lock_guard lock(current_mutex);
                    current_game = root / "game";
                }
                // Lies beside the root, not in it, so it affects neither the hash nor the search
                // for leftovers. It goes away with `base`, so a log found later was written by
                // this run's game.
                const fs::path game_log = base / "game.log";
                ProcessOptions options;
                // Keeps requests to the local server from going through a proxy set in the
                // environment.
                options.extra_env = {{"ZORVAN_GAME_LOG", game_log.string()},
                                     {"NO_PROXY", "localhost,127.0.0.1"},
                                     {"no_proxy", "localhost,127.0.0.1"}};
                options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
                ProgramOutput launcher =
                    run_captured({(root / "game" / "Zorvan").string()}, options, std::chrono::seconds(60));
                if (launcher.status != 0) {
                    fault = where + ": the launcher ended with " + std::to_string(launcher.status) + " " +
                            launcher.err;
                } else if (!wait_for_file(game_log, std::chrono::seconds(60))) {
                    fault = where + ": the game did not start";
                } else {
                    // The hash says which tree is there, and the game must then report that same
                    // version, the game folder as its working directory and no arguments. For the
                    // new tree the log has to read "version=1.4.0", then "cwd=" with the folder,
                    // then "args=0".
                    const std::string hash = hash_tree(root / "game");
                    const std::string version = hash == old_hash_   ? "1.3.0"
                                                : hash == new_hash_ ? "1.4.0"
                                                                    : "";
                    const std::string started = read_file(game_log);
                    if (version.empty())
                        fault = where + ": the game folder is neither the old nor the new tree";
                    else if (started !=
                             "version=" + version + "\ncwd=" + (root / "game").string() + "\nargs=0\n")
                        fault = where + ": tree " + version + " but the game said " + started;
                    else if (!leftovers(root).empty())
                        fault = where + ": left " + leftovers(root).front();
                }
            }
            {
                std::lock_guard lock(results_mutex);
                if (fault.empty())
                    ++killed[name];
                else
                    faults.push_back(fault);
            }
            // Runs after a fault as well, since copy_linked could not fill the folder again for
            // the next run otherwise.
            fs::remove_all(base);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < WORKERS; ++i) threads.emplace_back(worker, i);
    // The workers use the locals of this test by reference, so they must end before it does. After
    // the joins the results can be read without a lock.
    for (std::thread& thread : threads) thread.join();

    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    int total = 0;
    std::string summary;
    for (const auto& [point, count] : killed) {
        total += count;
        summary += point + " " + std::to_string(count) + "; ";
    }
    RecordProperty("kills", summary);
    std::cout << total << " kills: " << summary << "\n";
    // Ties the counts to the plan: each run must have been killed where intended and then have
    // passed all checks.
    EXPECT_EQ(total, static_cast<int>(runs.size()));
    // Asking the map for a missing name inserts a zero, so a point that was renamed or is no
    // longer reached fails here. Runs with a killed recovery have a longer name and do not count
    // towards these.
    for (const char* point : {"exchanged", "previous-removed"})
        EXPECT_GE(killed[std::string("exchange ") + point], 1);
    for (const char* point :
         {"extract-begin", "extract-written", "extract-synced", "journal-written", "moved-out", "phase-in",
          "moved-in", "launcher-replaced", "phase-last", "journal-removed", "previous-removed"})
        EXPECT_GE(killed[std::string("journal ") + point], 1) << point;
}

}  // namespace
}  // namespace zorvan::test
