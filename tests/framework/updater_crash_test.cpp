// kill -9 at points spread over extraction and swap: afterwards, and after a recovery run, the game
// folder is exactly the old tree or exactly the new one. The updater is slowed down by its test
// pauses, and each run is killed once the installation shows the state that run aims at.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <thread>

#include "helpers.hpp"

namespace zorvan::framework_test {
namespace {

using namespace std::chrono_literals;

const std::string UPDATER = ZORVAN_UPDATER_PATH;
// Number of data files in the new package, and so the highest count an extraction target may wait
// for.
constexpr int NEW_FILES = 160;

// What a look at the root shows while the updater runs.
struct Observed {
    bool journal = false;
    bool staging = false;   // a .staging-* folder
    bool previous = false;  // a .previous-* folder
    int staged_files = 0;
    // Judged by the version in the installation record, not by the other files.
    std::string game;  // "old", "new" or "" (missing)
};

// The updater keeps working during the look, so the fields may stem from slightly different
// moments.
Observed observe(const fs::path& root) {
    Observed seen;
    std::error_code error;
    // The error_code forms end the walk quietly when a folder vanishes under it; the throwing ones
    // would fail the test on a normal race.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".updater-journal")) seen.journal = true;
        if (name.starts_with(".previous-")) seen.previous = true;
        if (name.starts_with(".staging-")) {
            seen.staging = true;
            std::error_code walk_error;
            for (fs::recursive_directory_iterator files(it->path(), walk_error), files_end;
                 !walk_error && files != files_end; files.increment(walk_error)) {
                if (files->is_regular_file(walk_error)) ++seen.staged_files;
            }
        }
    }
    const std::string record = read_file(root / "game" / "install.json");
    seen.game = record.find("2.0.0") != std::string::npos   ? "new"
                : record.find("1.0.0") != std::string::npos ? "old"
                                                            : "";
    return seen;
}

// A state to wait for; the updater is killed at the first look that satisfies it.
struct Target {
    std::string phase;
    std::function<bool(const Observed&)> reached;
};

// Both modes give 30 runs: 24 + 6 without the journal and 14 + 4 * 4 with it.
std::vector<Target> targets(bool journal) {
    std::vector<Target> list;
    const int extraction_runs = journal ? 14 : 24;
    for (int i = 0; i < extraction_runs; ++i) {
        // Spreads the thresholds evenly from 1 to 160 files. With 24 runs they are 1, 7, 14 and so
        // on; with 14 runs 1, 13, 25 and so on.
        const int files = 1 + i * (NEW_FILES - 1) / (extraction_runs - 1);
        list.push_back({"extraction", [files](const Observed& s) {
                            return s.staging && s.game == "old" && s.staged_files >= files;
                        }});
    }
    if (!journal) {
        for (int i = 0; i < 6; ++i) {
            list.push_back({"exchanged, previous tree not yet removed",
                            [](const Observed& s) { return s.game == "new" && s.staging; }});
        }
        return list;
    }
    for (int i = 0; i < 4; ++i) {
        list.push_back(
            {"journal written", [](const Observed& s) { return s.journal && s.game == "old" && s.staging; }});
        list.push_back(
            {"between the renames", [](const Observed& s) { return s.journal && s.game.empty(); }});
        list.push_back({"renamed, journal not yet removed",
                        [](const Observed& s) { return s.journal && s.game == "new"; }});
        list.push_back({"removing the previous tree",
                        [](const Observed& s) { return !s.journal && s.previous && s.game == "new"; }});
    }
    return list;
}

class UpdaterCrash : public ::testing::Test {
protected:
    TempDir temp;
    fs::path base = temp.path() / "base";  // the pristine old installation
    fs::path root = temp.path() / "root";
    fs::path package = temp.path() / "ZorvanTest-2.0.0-full.nupkg";
    std::string old_hash;
    std::string new_hash;

    void SetUp() override {
        write_file(base / ".portable", "");
        write_file(base / "game" / "install.json", record_json("ZorvanTest", "1.0.0", "Zorvan"));
        write_file(base / "game" / "Zorvan", "#!/bin/sh\n", true);
        fs::path fresh = temp.path() / "fresh";
        // The record first, so a staging folder's record says "new" from the start.
        std::vector<ZipEntry> entries = {
            {"install.json", record_json("ZorvanTest", "2.0.0", "Zorvan"), 0100644},
            {"Zorvan", "#!/bin/sh\necho new\n", 0100755}};
        // Files 0 to 39 exist only in the old tree, 40 to 119 in both with other content, and 120
        // to 199 only in the new one. An update thus has to remove, replace and add, and a mixed
        // tree matches neither hash.
        for (int i = 0; i < NEW_FILES + 40; ++i) {
            const std::string name = "data/" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt";
            if (i < 120) write_file(base / "game" / name, "old content " + std::to_string(i));
            if (i >= 40)
                entries.push_back({name, std::string(2000 + i, static_cast<char>('a' + i % 26)), 0100644});
        }
        // The fresh folder mirrors the package, including the owner's execute bit, and gives the
        // hash a finished update must reach.
        for (const ZipEntry& entry : entries)
            write_file(fresh / entry.name, entry.content, *entry.unix_mode & 0100);
        write_zip(package, entries);
        reset();
        old_hash = tree_hash(root / "game");
        new_hash = tree_hash(fresh);
        // With equal hashes the old-or-new checks could not tell the two trees apart.
        ASSERT_NE(old_hash, new_hash);
    }

    // Each run starts from an untouched copy, so nothing left by an earlier kill can affect it.
    void reset() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::copy(base, root, fs::copy_options::recursive);
    }

    std::vector<std::string> apply_arguments() {
        return {UPDATER,       "apply",  "--package",   package.string(), "--silent",
                "--norestart", "--root", root.string(), "--packageDir",   (root / "packages").string()};
    }
};

TEST_F(UpdaterCrash, KilledAnywhereTheGameFolderIsOldOrNew) {
    std::map<std::string, int> killed;  // runs killed in each phase
    int missed = 0;
    for (bool journal : {false, true}) {
        const Environment environment = {{"ZORVAN_UPDATER_TEST_ENTRY_PAUSE_MS", "1"},
                                         {"ZORVAN_UPDATER_TEST_SWAP_PAUSE_MS", "40"},
                                         {"ZORVAN_UPDATER_TEST_USE_JOURNAL", journal ? "1" : "0"}};
        const std::string mode = journal ? "journal: " : "exchange: ";
        int run_number = 0;
        for (const Target& target : targets(journal)) {
            ++run_number;
            reset();
            ChildProcess updater(apply_arguments(), environment);
            bool reached = false;
            // A target that is never seen leaves reached false once the updater has ended, and the
            // run counts as missed.
            while (!(reached = target.reached(observe(root)))) {
                if (!updater.running()) break;  // ended before the target
                std::this_thread::sleep_for(200us);
            }
            kill(updater.pid(), SIGKILL);
            // Waiting for the end makes sure that nothing writes to the tree while it is hashed.
            updater.wait(60s);
            // The updater may move on between the last look and the kill, so the phase is only
            // counted; the checks below accept whatever valid state the disk shows.
            if (reached) {
                ++killed[mode + target.phase];
            } else {
                ++missed;
            }

            const std::string context = mode + "run " + std::to_string(run_number) + ", " + target.phase;
            const std::string killed_hash = tree_hash(root / "game");
            // An empty hash stands for a missing game folder. Without the journal it is never
            // accepted, as the exchange leaves no gap.
            if (journal && killed_hash.empty()) {
                // Only between the journal's two renames, and the journal is there to finish them.
                EXPECT_TRUE(fs::exists(root / ".updater-journal")) << context;
            } else {
                EXPECT_TRUE(killed_hash == old_hash || killed_hash == new_hash) << context;
            }

            // Recovery runs without the test environment, so it gets no pauses and has to find out
            // from the disk what was interrupted.
            ASSERT_EQ(run({UPDATER, "recover", "--root", root.string(), "--silent"}), 0)
                << read_file(root / "updater.log");
            const std::string recovered_hash = tree_hash(root / "game");
            EXPECT_TRUE(recovered_hash == old_hash || recovered_hash == new_hash) << context;
            // A kill that left the old tree may end either way, but one that left the new tree or
            // none must not fall back to the old.
            if (killed_hash == new_hash || killed_hash.empty()) {
                EXPECT_EQ(recovered_hash, new_hash) << context << ": a swap once begun is completed";
            }
            const Observed after = observe(root);
            EXPECT_FALSE(after.journal || after.staging || after.previous) << context << ": leftovers remain";
            // Runs 10, 20 and 30 of each mode also do a complete update.
            if (run_number % 10 == 0) {
                // The recovered installation takes the next update as usual.
                ASSERT_EQ(run(apply_arguments()), 0) << read_file(root / "updater.log");
                EXPECT_EQ(tree_hash(root / "game"), new_hash) << context;
            }
        }
    }
    std::string summary;
    int total = 0;
    for (const auto& [phase, count] : killed) {
        summary += phase + " " + std::to_string(count) + "; ";
        total += count;
    }
    std::cout << "kills by phase: " << summary << "missed " << missed << "\n";
    RecordProperty("kills", summary);
    // Guards against a test that passes because the updater kept finishing before it could be
    // killed.
    EXPECT_GE(total, 50) << summary;
    EXPECT_LE(missed, 3) << summary;
    for (const bool journal : {false, true}) {
        for (const Target& target : targets(journal)) {
            // A phase without a kill is missing from the map and reads as 0 here, so every phase
            // of both modes must have been hit at least once.
            EXPECT_GE(killed[(journal ? "journal: " : "exchange: ") + target.phase], 1) << summary;
        }
    }
}

}  // namespace
}  // namespace zorvan::framework_test
