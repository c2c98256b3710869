// The real updater binary in temporary installations.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "framework/manager.hpp"
#include "framework/refusal_note.hpp"
#include "framework/update_failure.hpp"
#include "descendants.hpp"
#include "helpers.hpp"
#include "leftovers.hpp"
#include "update/game_files.hpp"

namespace zorvan::framework_test {
namespace {

using namespace std::chrono_literals;

// The ordinary build. Tests that steer a run through the ZORVAN_CHECKPOINT_ variables put
// ZORVAN_UPDATER_CHECKPOINTS_PATH in argv[0] instead.
const std::string UPDATER = ZORVAN_UPDATER_PATH;

// Everything in the root but the log: what a failed run must leave exactly as it was.
std::string root_hash(const fs::path& root) {
    // tree_hash takes a whole folder, so the entries that count are gathered in a scratch copy
    // first. Links are copied as links, so what they point to stays out of the hash. The log is
    // skipped by name at the top level of the root; a file of that name deeper down would still
    // count.
    TempDir copy;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename() == "updater.log") continue;
        fs::copy(entry.path(), copy.path() / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    return tree_hash(copy.path()) + "|" + tree_hash(root / "game");
}

using test::leftovers;

// Gives a test its own installation of 1.0.0 and a package of 1.1.0 made from `fresh`. The two
// launchers are shell scripts that append a line to `ran`, so a test learns from that file which
// version was started, in which folder and with what arguments. Success is mostly judged by game/
// and `fresh` having the same tree hash.
class Updater : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it in declaration order.
    TempDir temp;
    // The space in the name is deliberate test data: it travels through the updater's arguments
    // and the launcher's working folder.
    fs::path root = temp.path() / "Zorvan root";
    fs::path game = root / "game";
    fs::path packages = root / "packages";
    // Outside the root, so a launcher that reports here does not change root_hash.
    fs::path ran = temp.path() / "ran.txt";
    fs::path fresh = temp.path() / "fresh";  // the new game folder, packed into packages/
    fs::path package = packages / "ZorvanTest-1.1.0-full.nupkg";

    // $(pwd) and $* are expanded when the script runs, not here. With no arguments the line still
    // ends in a space after the folder, which the exact comparisons below expect. Because of the
    // append, a second start would add a second line and fail them.
    std::string launcher_script(std::string_view version) {
        return "#!/bin/sh\necho \"ran " + std::string(version) + " $(pwd) $*\" >> '" + ran.string() + "'\n";
    }

    void SetUp() override {
        write_file(root / ".portable", "");
        // Most tests run the binary from its build path and pass --root, so a dummy file is enough
        // here. The handover test overwrites it with the real one.
        write_file(root / "updater", "placeholder");
        write_file(game / "install.json", record_json("ZorvanTest", "1.0.0", "Zorvan"));
        write_file(game / "Zorvan", launcher_script("1.0.0"), true);
        write_file(game / "ZorvanGame.exe", "old game", true);
        // Has no counterpart in `fresh`: the trees can be equal after an update only if files the
        // new version dropped are gone.
        write_file(game / "data" / "old-only.txt", "old");
        write_file(game / "data" / "level1.txt", "old level");

        write_file(fresh / "install.json", record_json("ZorvanTest", "1.1.0", "Zorvan"));
        write_file(fresh / "Zorvan", launcher_script("1.1.0"), true);
        write_file(fresh / "ZorvanGame.exe", "new game", true);
        write_file(fresh / "data" / "level1.txt", "new level");
        write_file(fresh / "data" / "deeper" / "level2 with space.txt", "new level 2");
        fs::create_directories(packages);
        // zip runs inside `fresh`, so the entry names start at the game folder's content, as in
        // data/level1.txt. A failed assertion in SetUp also keeps the test body from running.
        ASSERT_EQ(test::run_program({"zip", "-qr", package.string(), "."}, fresh), 0);
    }

    // The program comes first so that a test can swap argv[0]. Launcher arguments go behind a "--"
    // that the caller appends at the end, so updater options must be in place before that.
    std::vector<std::string> apply_arguments(const fs::path& which, bool restart = true) {
        std::vector<std::string> argv = {UPDATER,        "apply",        "--package",
                                         which.string(), "--silent",     "--root",
                                         root.string(),  "--packageDir", packages.string()};
        if (!restart) argv.push_back("--norestart");
        return argv;
    }

    // Reads the file anew on each call, which lets the tests poll it while an updater is still
    // running.
    std::string log() { return read_file_or_empty(root / "updater.log"); }
};

TEST_F(Updater, ReplacesTheGameFolderAndStartsTheNewLauncher) {
    // Two neighbours with opposite fates: the older full package has to go with the applied one,
    // while the unfinished download of a later version has to stay.
    write_file(packages / "ZorvanTest-1.0.0-full.nupkg", "older package");
    write_file(packages / "ZorvanTest-1.2.0-full.partial", "a download in progress");
    auto argv = apply_arguments(package);
    argv.insert(argv.end(), {"--", "--level", "two words"});
    ASSERT_EQ(run(argv), 0) << log();
    // The launcher is a process of its own and may write its line after the updater has exited, so
    // the file is waited for.
    ASSERT_TRUE(wait_for_file(ran)) << log();
    EXPECT_EQ(read_file_or_empty(ran), "ran 1.1.0 " + game.string() + " --level two words\n");
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    // The modes come from the archive: the launcher keeps its execute bits and plain data gets
    // none.
    EXPECT_EQ(fs::status(game / "Zorvan").permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_EQ(fs::status(game / "data" / "level1.txt").permissions() & fs::perms(0777), fs::perms(0644));
    // Spent once installed, the applied package too: the next delta builds on the game folder.
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(packages / "ZorvanTest-1.0.0-full.nupkg"));
    EXPECT_TRUE(fs::exists(packages / "ZorvanTest-1.2.0-full.partial"));
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_NE(log().find("installed ZorvanTest 1.1.0"), std::string::npos) << log();
}

TEST_F(Updater, NoRestartAndTheJournalFallback) {
    // Has to exist before the updater runs, since a process orphaned earlier would not be handed
    // to this one and the count below would prove nothing.
    test::Descendants descendants;
    ASSERT_TRUE(descendants.adopting());
    auto argv = apply_arguments(package, false);
    argv[0] = ZORVAN_UPDATER_CHECKPOINTS_PATH;
    ASSERT_EQ(run(argv, {{"ZORVAN_CHECKPOINT_JOURNAL", "1"}}), 0) << log();
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_TRUE(leftovers(root).empty());
    // The resulting tree is the same by either road, so the log line is what shows that the
    // journal was really used.
    EXPECT_NE(log().find("through the journal"), std::string::npos) << log();
    // A launcher started detached would have come back to us: nothing outlived the updater.
    ASSERT_TRUE(descendants.wait_for_all(60s));
    EXPECT_EQ(descendants.ended(), 0);
    EXPECT_FALSE(fs::exists(ran));
}

// The updater's first named point must come after the launcher's end: the test marks the trace
// before it kills the launcher, so an updater that went on without waiting writes its point first.
TEST_F(Updater, WaitsUntilTheLauncherHasEnded) {
    // Stands in for the running launcher. It sleeps far longer than the 60 seconds the loop below
    // may poll, so it does not end by itself before the kill.
    ChildProcess launcher({"/bin/sleep", "600"});
    const std::string before = tree_hash(game);
    const fs::path trace = temp.path() / "trace.txt";
    auto argv = apply_arguments(package);
    argv[0] = ZORVAN_UPDATER_CHECKPOINTS_PATH;
    argv.insert(argv.end(), {"--waitPid", std::to_string(launcher.pid())});
    ChildProcess updater(argv, {{"ZORVAN_CHECKPOINT_TRACE", trace.string()}});
    const std::string waiting = "waiting for process " + std::to_string(launcher.pid());
    // At most 3000 rounds of 20 ms, about 60 seconds. The loop also ends when the updater exits,
    // so a crash is reported at once by the assertion below.
    for (int i = 0; i < 3000 && log().find(waiting) == std::string::npos && updater.running(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(log().find(waiting), std::string::npos) << log();
    EXPECT_TRUE(updater.running()) << "the updater did not wait";
    EXPECT_EQ(tree_hash(game), before);
    EXPECT_TRUE(leftovers(root).empty());
    {
        // Appending keeps whatever the updater may already have written ahead of the mark. The
        // inner block closes the stream, so the mark is in the file before the kill.
        std::ofstream mark(trace, std::ios::app);
        mark << "launcher-ended\n";
    }
    // Killed but not reaped: the updater must take the zombie for an ended process.
    kill(launcher.pid(), SIGKILL);
    // The updater is awaited before launcher.wait reaps the process. In the reverse order there
    // would be no zombie left for the updater to recognise.
    EXPECT_EQ(updater.wait(120s), 0) << log();
    launcher.wait(10s);
    // rfind with position 0 is a test for a prefix. A trace that begins with "launcher-ended",
    // "extract-begin" gives 0; one where "extract-begin" comes first gives npos and fails.
    EXPECT_EQ(read_file_or_empty(trace).rfind("launcher-ended\nextract-begin\n", 0), 0u) << read_file_or_empty(trace);
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    ASSERT_TRUE(wait_for_file(ran));
}

TEST_F(Updater, TheFrameworksApplyHandsOverToTheRealUpdater) {
    // The manager below is given the launcher's path and no updater path, so the real binary has
    // to take the placeholder's place in the root.
    fs::copy_file(UPDATER, root / "updater", fs::copy_options::overwrite_existing);
    ChildProcess launcher({"/bin/sleep", "60"});
    auto manager =
        framework::UpdateManager::create(std::make_shared<framework::EmptySource>(), game / "Zorvan");
    ASSERT_TRUE(manager) << manager.error();
    framework::Asset release;
    // A bare file name: the folder that holds the package is left for the manager to work out.
    release.file_name = package.filename().string();
    framework::ApplyRequest request;
    request.wait_pid = launcher.pid();
    request.restart_arguments = {"after update"};
    ASSERT_TRUE(manager->apply(release, request));
    const std::string waiting = "waiting for process " + std::to_string(launcher.pid());
    // There is no handle on the updater here, because the framework started it. The log is the one
    // sign of progress, so a failed start shows up after the full 60 seconds.
    for (int i = 0; i < 3000 && log().find(waiting) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_NE(log().find(waiting), std::string::npos) << log();
    // Marked before the kill: a new launcher started without waiting would have written first.
    write_file(ran, "launcher ended\n");
    kill(launcher.pid(), SIGKILL);
    launcher.wait(10s);
    // wait_for_file would return at once, as the mark already created the file. Polling goes on
    // until the content differs from the mark.
    for (int i = 0; i < 3000 && read_file_or_empty(ran) == "launcher ended\n"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file_or_empty(ran), "launcher ended\nran 1.1.0 " + game.string() + " after update\n") << log();
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
}

// A launcher that cannot replace its own running file hands a cut-off replacement over: recover
// waits for that launcher, finishes the journal and starts the launcher now in place with its
// arguments. A recovery that fails starts nothing, so the two never hand the journal back and forth.
TEST_F(Updater, RecoverWaitsFinishesTheJournalAndRestartsTheLauncher) {
    // The checkpoint build stops where the new files are moved in: its index, from a traced run
    // on a copy of the installation.
    const fs::path copy = temp.path() / "traced";
    // A completed apply replaces game/ and uses up its package, so the traced run gets a full copy
    // and `root` stays ready for the interrupted one.
    fs::copy(root, copy, fs::copy_options::recursive);
    const fs::path trace = temp.path() / "trace.txt";
    // Paths below `copy` are used for the package, the root and the package folder alike; one left
    // at `root` would change the installation under test.
    ASSERT_EQ(run({ZORVAN_UPDATER_CHECKPOINTS_PATH, "apply", "--package",
                   (copy / "packages" / package.filename()).string(), "--silent", "--norestart", "--root",
                   copy.string(), "--packageDir", (copy / "packages").string()},
                  {{"ZORVAN_CHECKPOINT_JOURNAL", "1"}, {"ZORVAN_CHECKPOINT_TRACE", trace.string()}}),
              0);
    // The trace holds one checkpoint name per line, in the order reached.
    std::vector<std::string> points;
    std::istringstream lines(read_file_or_empty(trace));
    for (std::string point; std::getline(lines, point);) points.push_back(point);
    const auto phase_in = std::find(points.begin(), points.end(), "phase-in");
    ASSERT_NE(phase_in, points.end()) << read_file_or_empty(trace);
    // Checkpoints are counted from 1. If "phase-in" were the fifth line, the iterator difference
    // would be 4 and the stop value 5. Looking it up at run time keeps the test valid when
    // checkpoints are added before it.
    const std::string stop = std::to_string(phase_in - points.begin() + 1);

    auto cut_off = apply_arguments(package, false);
    cut_off[0] = ZORVAN_UPDATER_CHECKPOINTS_PATH;
    // run reports death by a signal as 128 plus its number, so SIGKILL (9) gives 137. The updater
    // was cut off at the checkpoint and had no chance to tidy up.
    ASSERT_EQ(run(cut_off, {{"ZORVAN_CHECKPOINT_JOURNAL", "1"}, {"ZORVAN_CHECKPOINT_STOP", stop}}),
              128 + SIGKILL);
    ASSERT_TRUE(fs::exists(root / ".updater-journal"));
    // Kept in memory because the first case overwrites the file; the second writes this content
    // back.
    const std::string journal = read_file_or_empty(root / ".updater-journal");

    struct Case {
        std::string name;
        std::string journal;  // what the updater finds
        int status;
        bool restarted;
        std::string logged;
    };
    // The order matters. The damaged journal must leave game/ and `ran` untouched, so the second
    // case still finds the half-finished state. Run first, the successful recovery would complete
    // game/ and create `ran`, and the checks of the failing case could not hold.
    for (const Case& c : {Case{"damaged", "phase sideways\n", 1, false, "recovery failed"},
                          Case{"cut off", journal, 0, true, "recovered; started the launcher"}}) {
        SCOPED_TRACE(c.name);
        write_file(root / ".updater-journal", c.journal);
        const std::string before = tree_hash(game);
        ChildProcess launcher({"/bin/sleep", "60"});
        // Created before the updater of this round, so that a launcher it started by mistake would
        // be noticed by the wait below.
        test::Descendants descendants;
        ChildProcess updater({UPDATER, "recover", "--root", root.string(), "--silent", "--waitPid",
                              std::to_string(launcher.pid()), "--restart", "--", "after recovery"});
        const std::string waiting = "waiting for process " + std::to_string(launcher.pid());
        // The process id in the text ties the line to this round's launcher; a line from the
        // earlier case names another process.
        for (int i = 0; i < 3000 && log().find(waiting) == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(log().find(waiting), std::string::npos) << log();
        // While it waits, nothing in game/ has moved.
        EXPECT_EQ(tree_hash(game), before);
        kill(launcher.pid(), SIGKILL);
        launcher.wait(10s);
        EXPECT_EQ(updater.wait(120s), c.status) << log();
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        if (!c.restarted) {
            // Waiting until nothing started by the updater is left turns the missing file into
            // proof. Checked straight away, a slow launcher could still write it later.
            ASSERT_TRUE(descendants.wait_for_all(60s));
            EXPECT_FALSE(fs::exists(ran));
            EXPECT_EQ(tree_hash(game), before);
            continue;
        }
        ASSERT_TRUE(wait_for_file(ran)) << log();
        EXPECT_EQ(read_file_or_empty(ran), "ran 1.1.0 " + game.string() + " after recovery\n");
        EXPECT_EQ(tree_hash(game), tree_hash(fresh));
        EXPECT_TRUE(leftovers(root).empty());
    }
}

// Status 2 means a command line that was not accepted, as opposed to 1 for an operation that
// failed. Tried are no command at all, an apply without its folders, and a process id that is no
// number.
TEST_F(Updater, CommandLineErrorsAndHelp) {
    EXPECT_EQ(run({UPDATER}), 2);
    EXPECT_EQ(run({UPDATER, "apply", "--package", package.string()}), 2);
    EXPECT_EQ(run({UPDATER, "apply", "--package", package.string(), "--root", root.string(), "--packageDir",
                   packages.string(), "--waitPid", "x"}),
              2);
    EXPECT_EQ(run({UPDATER, "--help"}), 0);
    // Holds even for the call that named a valid root: the arguments are rejected before a log is
    // begun.
    EXPECT_FALSE(fs::exists(root / "updater.log"));
}

TEST_F(Updater, ALauncherThatCannotStartLeavesTheUpdateInPlace) {
    // zip records the mode, so the launcher is installed without execute permission and the start
    // fails after the replacement has succeeded.
    fs::permissions(fresh / "Zorvan", fs::perms(0644), fs::perm_options::replace);
    // zip adds to an archive that already exists, so the one from SetUp is removed to get a fresh
    // one.
    fs::remove(package);
    ASSERT_EQ(test::run_program({"zip", "-qr", package.string(), "."}, fresh), 0);
    // The status reports the failed start, not a failed installation: the next check finds the new
    // tree in place, with no way back to 1.0.0 taken.
    EXPECT_EQ(run(apply_arguments(package)), 1);
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_NE(log().find("cannot start"), std::string::npos) << log();
}

// The parameter says whether the apply is meant to succeed.
class RefusalNote : public Updater, public ::testing::WithParamInterface<bool> {};

// The launcher keeps no log: why it refused a delta reaches the updater's, however the apply ends,
// and the spent-package cleanup leaves the rest of packages/ as it was.
TEST_P(RefusalNote, ReachesTheLogAndIsRemoved) {
    const bool applies = GetParam();
    // Replaces the package from SetUp with plain text, so the apply fails on reading it.
    if (!applies) write_file(package, "not a ZIP archive");
    write_file(packages / "ZorvanTest-1.2.0-full.partial", "a download in progress");
    ASSERT_FALSE(framework::leave_delta_refusals(packages, {"delta 2 of 2: the rebuilt package differs"}));
    EXPECT_EQ(run(apply_arguments(package, false)), applies ? 0 : 1) << log();
    EXPECT_NE(log().find("delta refused: delta 2 of 2: the rebuilt package differs\n"), std::string::npos)
        << log();
    EXPECT_FALSE(fs::exists(packages / framework::DELTA_REFUSED_FILE_NAME));
    EXPECT_TRUE(fs::exists(packages / "ZorvanTest-1.2.0-full.partial"));
    // Compares two truth values: the trees must match when the apply succeeds and must differ when
    // it fails.
    EXPECT_EQ(tree_hash(game) == tree_hash(fresh), applies);
    EXPECT_NE(log().find(applies ? "installed ZorvanTest 1.1.0" : "failed, the installation is unchanged"),
              std::string::npos)
        << log();
}

INSTANTIATE_TEST_SUITE_P(Apply, RefusalNote, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Succeeds" : "Fails"; });

// A package from a hostile or careless publisher: how to make it, and a word of the reason the updater
// logs when both refuse it, or (empty) where the extra file lands when both accept it.
struct Hostile {
    std::string name;
    // Called when the package from SetUp is already gone, so it has to create `archive` itself or
    // leave it absent on purpose. It may also change `fresh`.
    std::function<void(const fs::path& fresh, const fs::path& archive)> make;
    std::string reason;
    // Relative to game/.
    std::string lands_at = {};
};

// Matches the tree SetUp writes to `fresh`; a change to either needs the other. The order counts
// too: the helpers and the no_record case rely on install.json being first. The modes carry the
// file type as well, 0100000 for a regular file plus the permissions.
std::vector<ZipEntry> good_entries(const fs::path& fresh) {
    return {
        {.name = "install.json", .content = read_file_or_empty(fresh / "install.json"), .unix_mode = 0100644},
        {.name = "Zorvan", .content = read_file_or_empty(fresh / "Zorvan"), .unix_mode = 0100755},
        {.name = "ZorvanGame.exe",
         .content = read_file_or_empty(fresh / "ZorvanGame.exe"),
         .unix_mode = 0100755},
        {.name = "data/level1.txt", .content = "new level", .unix_mode = 0100644},
        {.name = "data/deeper/level2 with space.txt", .content = "new level 2", .unix_mode = 0100644}};
}

void with_extra(const fs::path& fresh, const fs::path& archive, ZipEntry extra) {
    auto entries = good_entries(fresh);
    // Position 2 is behind install.json and Zorvan and ahead of ZorvanGame.exe, so a refusal
    // during extraction would have files to clean up.
    entries.insert(entries.begin() + 2, std::move(extra));  // after some entries were written
    write_zip(archive, entries);
}

void with_record(const fs::path& fresh, const fs::path& archive, const std::string& record) {
    auto entries = good_entries(fresh);
    // Index 0 is install.json in good_entries.
    entries[0].content = record;
    write_zip(archive, entries);
}

void flip_byte_after(const fs::path& archive, std::string_view marker) {
    std::string bytes = read_file_or_empty(archive);
    std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Flips the lowest bit of the marker's last byte, for instance 'R' (0x52) into 'S' (0x53). The
    // length stays and the recorded CRC no longer fits. The marker can be found only if the entry
    // is stored uncompressed.
    bytes[at + marker.size() - 1] ^= 1;
    write_file(archive, bytes);
}

// Both size fields of `name` (local header and central directory) say `size`; the data stays.
void record_size(const fs::path& archive, std::string_view name, std::uint32_t size) {
    std::string bytes = read_file_or_empty(archive);
    auto put = [&](std::size_t at) {
        // ZIP numbers are little-endian: 100 is written as 64 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    int patched = 0;
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        // A name follows a fixed header of 30 bytes in the local record and 46 in the central one,
        // with the uncompressed size at offset 22 and 24. Checking the signature that far back
        // skips occurrences of the name elsewhere, and the comparison with 30 or 46 keeps the
        // subtraction from wrapping.
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) put(at - 30 + 22), ++patched;
        if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) put(at - 46 + 24), ++patched;
    }
    // One local and one central header. Any other count means the name was missing or matched more
    // than one entry.
    ASSERT_EQ(patched, 2);
    write_file(archive, bytes);
}

// Each name becomes part of a test name, so it must be unique and consist of letters, digits and
// underscores. The same `reason` is looked for in the updater's log and in the launcher's check,
// so a wording has to change in both.
const Hostile HOSTILE[] = {
    {"parent",
     [](auto& f, auto& a) {
         // Taken literally from game/ or from a staging folder beside it, this would land in the
         // root, which is one of the places the test looks for evil.txt.
         with_extra(f, a, {.name = "../evil.txt", .content = "evil", .unix_mode = 0100644});
     },
     "unsafe entry name"},
    {"deep_parent",
     [](auto& f, auto& a) {
         // The first ".." cancels "data" and the second leaves the folder, so a check of the
         // leading component alone would miss it.
         with_extra(f, a, {.name = "data/../../evil.txt", .content = "evil", .unix_mode = 0100644});
     },
     "unsafe entry name"},
    // A root or drive prefix is ignored and a backslash separates: kept inside the game folder.
    {"absolute",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "/abs.txt", .content = "abs", .unix_mode = 0100644}); },
     "", "abs.txt"},
    {"drive",
     [](auto& f, auto& a) {
         with_extra(f, a, {.name = "C:/win.txt", .content = "win", .unix_mode = 0100644});
     },
     "", "win.txt"},
    {"drive_relative",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "C:x.txt", .content = "x", .unix_mode = 0100644}); },
     "", "x.txt"},
    {"backslash",
     [](auto& f, auto& a) {
         // On Linux a backslash is an ordinary character, so a reader that did not convert it
         // would create one file called "data\bs.txt" directly in game/.
         with_extra(f, a, {.name = "data\\bs.txt", .content = "bs", .unix_mode = 0100644});
     },
     "", "data/bs.txt"},
    {"link_attribute",
     [](auto& f, auto& a) {
         // 0120000 is the type of a symbolic link, and the content of such an entry is its target.
         with_extra(f, a, {.name = "data/link", .content = "/etc/passwd", .unix_mode = 0120777});
     },
     "symbolic link"},
    {"link_by_zip",
     [](auto& f, auto& a) {
         fs::create_symlink("/etc/passwd", f / "data" / "passwd-link");
         // -y stores the link itself; without it zip would follow the link and pack the file
         // behind it.
         ASSERT_EQ(test::run_program({"zip", "-qry", a.string(), "."}, f), 0);
     },
     "symbolic link"},
    {"fifo",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "data/fifo", .content = "", .unix_mode = 0010644}); },
     "another kind"},
    {"device",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "data/disk", .content = "", .unix_mode = 0060644}); },
     "another kind"},
    {"encrypted",
     [](auto& f, auto& a) {
         with_extra(f, a,
                    {.name = "data/secret.txt", .content = "secret", .unix_mode = 0100644, .encrypt = true});
     },
     "encrypted"},
    {"bzip2",
     [](auto& f, auto& a) {
         // GTEST_SKIP returns from this lambda alone, which is why the test body asks IsSkipped
         // after calling it.
         if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip without bzip2";
         with_extra(f, a,
                    {.name = "data/packed.txt",
                     .content = std::string(1000, 'z'),
                     .unix_mode = 0100644,
                     .method = ZIP_CM_BZIP2});
     },
     "unsupported compression"},
    {"crc",
     [](auto& f, auto& a) {
         // Stored, not deflated, so that flip_byte_after finds the marker in the archive's bytes.
         with_extra(f, a,
                    {.name = "data/stored.txt",
                     .content = "STORED-CONTENT-MARKER",
                     .unix_mode = 0100644,
                     .method = ZIP_CM_STORE});
         flip_byte_after(a, "STORED-CONTENT-MARKER");
     },
     "CRC"},
    // Recorded as 100 bytes, inflating to 20 MiB, listed with the digest of the 20 MiB.
    {"longer_than_recorded",
     [](auto& f, auto& a) {
         with_extra(f, a,
                    {.name = "data/bomb.bin", .content = std::string(20 << 20, 'b'), .unix_mode = 0100644});
         // Patches the header after writing, because write_zip records the true size of 20 << 20,
         // that is 20,971,520 bytes.
         record_size(a, "data/bomb.bin", 100);
     },
     "longer than its recorded size"},
    {"duplicate",
     [](auto& f, auto& a) {
         // Without the "." component this is data/level1.txt, which follows later in the archive.
         with_extra(f, a, {.name = "data/./level1.txt", .content = "again", .unix_mode = 0100644});
     },
     "named twice"},
    {"same_path_other_separator",
     [](auto& f, auto& a) {
         with_extra(f, a, {.name = "data\\level1.txt", .content = "again", .unix_mode = 0100644});
     },
     "named twice"},
    {"case_twin",
     [](auto& f, auto& a) {
         // Two different files on Linux, but one on a file system that ignores case, so the
         // package is refused on both.
         with_extra(f, a, {.name = "DATA/Level1.txt", .content = "twin", .unix_mode = 0100644});
     },
     "named twice"},
    {"file_over_folder",
     [](auto& f, auto& a) {
         // A later entry, data/deeper/level2 with space.txt, needs the same path as a folder.
         with_extra(f, a, {.name = "data/deeper", .content = "file", .unix_mode = 0100644});
     },
     "folder"},
    {"device_name",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "CON", .content = "con", .unix_mode = 0100644}); },
     "Windows"},
    {"device_name_with_extension",
     [](auto& f, auto& a) {
         // Windows reserves AUX whatever extension follows.
         with_extra(f, a, {.name = "data/aux.txt", .content = "aux", .unix_mode = 0100644});
     },
     "Windows"},
    {"stream",
     [](auto& f, auto& a) {
         // On NTFS the colon would name an alternate stream of the file "name". The drive cases
         // above differ in having a single letter before it.
         with_extra(f, a, {.name = "name:stream", .content = "ads", .unix_mode = 0100644});
     },
     "Windows"},
    {"trailing_dot",
     [](auto& f, auto& a) {
         with_extra(f, a, {.name = "data/trailing.", .content = "dot", .unix_mode = 0100644});
     },
     "Windows"},
    {"trailing_space",
     [](auto& f, auto& a) {
         // The trailing space is in a folder, so the rule has to be applied to each component and
         // not just to the last.
         with_extra(f, a, {.name = "data /x.txt", .content = "space", .unix_mode = 0100644});
     },
     "Windows"},
    {"dots",
     [](auto& f, auto& a) { with_extra(f, a, {.name = "...", .content = "dots", .unix_mode = 0100644}); },
     "Windows"},
    {"no_record",
     [](auto& f, auto& a) {
         auto entries = good_entries(f);
         entries.erase(entries.begin());
         write_zip(a, entries);
     },
     "installation record"},
    {"bad_record", [](auto& f, auto& a) { with_record(f, a, record_json("ZorvanTest", "1.1", "Zorvan")); },
     "installation record"},
    // The endless loop: a record of another version than the release's.
    {"other_version",
     [](auto& f, auto& a) { with_record(f, a, record_json("ZorvanTest", "1.0.5", "Zorvan")); },
     "installs version 1.0.5"},
    {"no_launcher", [](auto& f, auto& a) { with_record(f, a, record_json("ZorvanTest", "1.1.0", "Other")); },
     "no launcher"},
    {"other_application",
     [](auto& f, auto& a) { with_record(f, a, record_json("SomeoneElse", "1.1.0", "Zorvan")); },
     "is for \"SomeoneElse\""},
    {"not_a_zip", [](auto&, auto& a) { write_file(a, "this is no archive"); }, "not a readable ZIP"},
    {"missing", [](auto&, auto& a) { fs::remove(a); }, "not a"},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Hostile. Failures
// then show the case's name instead of a dump of bytes.
void PrintTo(const Hostile& hostile, std::ostream* out) {
    *out << hostile.name;
}

// What a publisher would sign: every file entry's name as the archive gives it, with the digest of
// what it inflates to.
update::ExpectedFiles signed_listing(const fs::path& archive) {
    update::ExpectedFiles files;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened still gets a listing with one entry, so the not_a_zip and
    // missing cases reach the check itself.
    if (!zip) return {{"install.json", std::string(64, '0')}};
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        // Folder entries such as "data/", which zip -r writes, are not files and get no digest.
        if (name.ends_with('/')) continue;
        std::string content;
        // An entry libzip cannot open here, such as an encrypted one without a password, is listed
        // with the digest of empty content.
        if (zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0)) {
            char block[65536];
            // zip_fread returns 0 at the end and a negative value on an error; both end the loop,
            // and what was read so far is hashed.
            for (zip_int64_t got; (got = zip_fread(entry, block, sizeof block)) > 0;)
                content.append(block, static_cast<std::size_t>(got));
            zip_fclose(entry);
        }
        files[name] = test::sha256_hex(content);
    }
    // Closes the archive without writing anything back.
    zip_discard(zip);
    return files;
}

class HostilePackage : public Updater, public ::testing::WithParamInterface<Hostile> {};

// The launcher's check and the updater judge by one reader: a package passes both or neither. A
// refused one leaves the installation as it was and the old launcher restarted with the note that
// makes it show a sentence, never a silent dead end.
TEST_P(HostilePackage, TheLaunchersCheckAndTheUpdaterAgree) {
    const Hostile& hostile = GetParam();
    fs::remove(package);
    hostile.make(fresh, package);
    if (IsSkipped()) return;
    // Taken after the package was made, so a refused package is itself part of what must still be
    // there afterwards.
    const std::string before = root_hash(root);

    // Must run before the updater, because a successful apply removes the package.
    const auto checked =
        update::verify_game_files(package, signed_listing(package), *framework::parse_semver("1.1.0"));
    const std::string why = checked ? std::string() : checked.error().reason;
    // Restart stays on: the new launcher starts after an accepted package and the old one after a
    // refused one, so `ran` appears either way.
    const int status = run(apply_arguments(package));
    ASSERT_TRUE(wait_for_file(ran)) << log();
    if (hostile.reason.empty()) {
        EXPECT_TRUE(checked) << why;
        EXPECT_EQ(status, 0) << log();
        EXPECT_EQ(read_file_or_empty(ran), "ran 1.1.0 " + game.string() + " \n");
        ASSERT_TRUE(fs::is_regular_file(game / hostile.lands_at)) << log();
        // The extra file is not in `fresh`, so it is taken away before the trees are compared.
        fs::remove(game / hostile.lands_at);
        EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    } else {
        EXPECT_FALSE(checked) << "the launcher accepted what the updater refuses: " << log();
        EXPECT_EQ(status, 1) << log();
        EXPECT_NE(log().find(hostile.reason), std::string::npos) << log();
        EXPECT_NE(why.find(hostile.reason), std::string::npos) << why;
        EXPECT_EQ(read_file_or_empty(ran), "ran 1.0.0 " + game.string() + " \n")
            << "the old launcher must be restarted";
        // Has to come before the hash below: taking the note also removes it from packages/, where
        // it would otherwise count as a change.
        auto note = framework::take_update_failure(packages);
        ASSERT_TRUE(note) << "no failure note for the restarted launcher";
        EXPECT_EQ(note->package, package.filename().string());
        EXPECT_FALSE(note->out_of_space);
        EXPECT_EQ(root_hash(root), before);
    }
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_FALSE(fs::exists(temp.path() / "evil.txt"));
}

INSTANTIATE_TEST_SUITE_P(Packages, HostilePackage, ::testing::ValuesIn(HOSTILE),
                         [](const auto& info) { return info.param.name; });

// Both roads of the real updater: the atomic exchange (false) and the journal (true).
class UpdaterRoad : public Updater, public ::testing::WithParamInterface<bool> {
protected:
    // Both roads use the checkpoint build, so the environment variable is the one difference
    // between them.
    int apply_by_road() {
        auto argv = apply_arguments(package, false);
        argv[0] = ZORVAN_UPDATER_CHECKPOINTS_PATH;
        return run(argv, {{"ZORVAN_CHECKPOINT_JOURNAL", GetParam() ? "1" : "0"}});
    }
};

// Mods or saves the player moved to another drive, linked into game/: the link stays, and nothing
// behind it is followed, moved or emptied.
TEST_P(UpdaterRoad, ThePlayersLinkStaysAndItsTargetIsUntouched) {
    const fs::path target = temp.path() / "mods on another drive";
    write_file(target / "mod.txt", "a mod");
    write_file(target / "deep" / "config.ini", "mod config");
    // Hashed through its own path, not through the link, so the later comparison shows the target
    // as it really is.
    const std::string target_before = tree_hash(target);
    fs::create_directory_symlink(target, game / "mods");
    ASSERT_EQ(apply_by_road(), 0) << log();
    EXPECT_EQ(tree_hash(target), target_before);
    ASSERT_TRUE(fs::is_symlink(game / "mods")) << log();
    EXPECT_EQ(fs::read_symlink(game / "mods"), target);
    // Removes the link and not its target. The new version has no "mods", so the trees could not
    // be equal with it there.
    fs::remove(game / "mods");
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_TRUE(leftovers(root).empty());
}

TEST_P(UpdaterRoad, NamesBeyondAsciiInBothTreesGiveExactlyTheNewTree) {
    write_file(game / "Größe.cfg", "old size");
    write_file(game / "données" / "é.txt", "old é");
    auto entries = good_entries(fresh);
    // The first two names replace files already in game/ and the third needs a new folder inside
    // an existing one. Writing them to `fresh` as well as to the archive makes `fresh` the
    // expected result.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"Größe.cfg", "new size"}, {"données/é.txt", "new é"}, {"données/ñ/ü.txt", "new ü"}}) {
        write_file(fresh / name, content);
        entries.push_back({.name = name, .content = content, .unix_mode = 0100644});
    }
    fs::remove(package);
    write_zip(package, entries);
    ASSERT_EQ(apply_by_road(), 0) << log();
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_TRUE(leftovers(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdaterRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "journal" : "exchange"; });

// A root so deep that one entry would not fit below the staging folder: refused before anything is
// extracted, the installation unchanged and the old launcher started again with the failure note.
TEST_F(Updater, ARootTooDeepForThePackageIsRefusedBeforeExtracting) {
    // 5 + 150 = 155 bytes. With a PATH_MAX of 4096 the root gets 4096 - 13 - 155 = 3928, and the
    // staged path is 3928 + 13 + 155 = 4096 bytes, where 4095 plus the closing null is the most
    // that fits.
    const std::string deep_name = "data/" + std::string(150, 'n');
    // Staged, the entry would be one unit over the limit: root, "/.staging-zz/", entry.
    const std::size_t root_length = PATH_MAX - 13 - deep_name.size();
    fs::path deep = temp.path();
    while (deep.native().size() < root_length) {
        const std::size_t left = root_length - deep.native().size() - 1;
        // Names of 200 stay below the usual limit of 255 per component. A remainder of 201 is used
        // whole, because taking 200 would leave room for a separator and no name. With 202, 200
        // are taken and the next round adds a name of one character.
        deep /= std::string(left > 201 ? 200 : left, 'r');
    }
    ASSERT_EQ(deep.native().size(), root_length);
    // Creates the parents alone; the last component comes into being when the installation is
    // renamed to it.
    fs::create_directories(deep.parent_path());
    fs::rename(root, deep);
    // The paths were computed when the fixture was built and do not follow the move. `ran` and
    // `fresh` lie outside the root and remain valid.
    root = deep;
    game = root / "game";
    packages = root / "packages";
    package = packages / package.filename();
    auto entries = good_entries(fresh);
    entries.push_back({.name = deep_name, .content = "deep", .unix_mode = 0100644});
    fs::remove(package);
    write_zip(package, entries);
    const std::string before = root_hash(root);

    EXPECT_EQ(run(apply_arguments(package)), 1) << log();
    ASSERT_TRUE(wait_for_file(ran)) << log();
    EXPECT_NE(log().find("this system allows"), std::string::npos) << log();
    EXPECT_EQ(read_file_or_empty(ran), "ran 1.0.0 " + game.string() + " \n");
    // As above, the note is taken out before the root is hashed again.
    auto note = framework::take_update_failure(packages);
    ASSERT_TRUE(note) << "no failure note for the restarted launcher";
    EXPECT_EQ(root_hash(root), before);
    EXPECT_TRUE(leftovers(root).empty());
}

}  // namespace
}  // namespace zorvan::framework_test
