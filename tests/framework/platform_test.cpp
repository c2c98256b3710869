/*
 * Exercises the platform layer against the real Linux system: files, links, child processes,
 * shared libraries and locks. The file tests build small trees in a temporary folder, call one
 * operation and then look at the disk again. File operations such as `rename_path` hand back an
 * error code, so `EXPECT_FALSE` means success there, while `start_process`, `load_module` and
 * `lock_exclusive` give a result that is true on success. The process tests start or fork real
 * children and watch them through `/proc`, `waitid` or a file the child writes. Children belong to
 * the whole test process, so a test that forks has to kill and reap what it made.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "helpers.hpp"

namespace zorvan::platform {
namespace {

namespace fs = std::filesystem;
using framework_test::TempDir;
using test::read_file;
using test::wait_for_file;
using test::write_file;
using namespace std::chrono_literals;

TEST(Platform, ExecutablePathIsThisProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(*path, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(current_process_id(), getpid());
}

TEST(Platform, FileKindsFollowLinks) {
    TempDir temp;
    write_file(temp.path() / "file", "x");
    fs::create_directory(temp.path() / "dir");
    ASSERT_EQ(mkfifo((temp.path() / "fifo").c_str(), 0644), 0);
    fs::create_symlink(temp.path() / "file", temp.path() / "link-to-file");
    fs::create_symlink(temp.path() / "dir", temp.path() / "link-to-dir");
    fs::create_symlink(temp.path() / "nowhere", temp.path() / "dangling");
    EXPECT_EQ(file_kind(temp.path() / "file"), FileKind::regular);
    EXPECT_EQ(file_kind(temp.path() / "dir"), FileKind::directory);
    EXPECT_EQ(file_kind(temp.path() / "fifo"), FileKind::other);
    EXPECT_EQ(file_kind(temp.path() / "link-to-file"), FileKind::regular);
    EXPECT_EQ(file_kind(temp.path() / "link-to-dir"), FileKind::directory);
    EXPECT_EQ(file_kind(temp.path() / "dangling"), FileKind::missing);
    EXPECT_EQ(file_kind(temp.path() / "missing"), FileKind::missing);
    // The path runs through a regular file, which the system reports as "not a directory" rather
    // than "no such file"; both must come out as missing.
    EXPECT_EQ(file_kind(temp.path() / "file" / "below"), FileKind::missing);
}

TEST(Platform, RemoveRenameSync) {
    TempDir temp;
    write_file(temp.path() / "a", "A");
    EXPECT_FALSE(rename_path(temp.path() / "a", temp.path() / "b"));
    EXPECT_EQ(read_file(temp.path() / "b"), "A");
    EXPECT_EQ(rename_path(temp.path() / "a", temp.path() / "c"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(sync_path(temp.path() / "b"));
    // A folder must be accepted as well as a file: syncing the folder is what makes a rename
    // inside it durable.
    EXPECT_FALSE(sync_path(temp.path()));
    EXPECT_TRUE(sync_path(temp.path() / "missing"));
    EXPECT_FALSE(remove_file(temp.path() / "b"));
    EXPECT_FALSE(fs::exists(temp.path() / "b"));
    EXPECT_EQ(remove_file(temp.path() / "b"), std::errc::no_such_file_or_directory);
}

TEST(Platform, EntryKindsNeverFollowLinks) {
    TempDir temp;
    write_file(temp.path() / "file", "x");
    fs::create_directory(temp.path() / "dir");
    fs::create_symlink(temp.path() / "dir", temp.path() / "link-to-dir");
    fs::create_symlink(temp.path() / "nowhere", temp.path() / "dangling");
    ASSERT_EQ(mkfifo((temp.path() / "fifo").c_str(), 0644), 0);
    // The counterpart of `file_kind`: here `link-to-dir` is a link, not a directory, and
    // `dangling` is a link, not missing.
    const std::pair<const char*, EntryKind> cases[] = {
        {"file", EntryKind::regular},  {"dir", EntryKind::directory}, {"link-to-dir", EntryKind::link},
        {"dangling", EntryKind::link}, {"fifo", EntryKind::other},    {"missing", EntryKind::missing},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(entry_kind(temp.path() / name), kind) << name;
}

TEST(Platform, RemoveTreeRemovesLinksNeverWhatTheyPointTo) {
    TempDir temp;
    // Lies beside the tree to be removed, not in it, so its files can only be reached through the
    // links made below.
    const fs::path outside = temp.path() / "player mods";
    write_file(outside / "nested" / "deep.txt", "deep");
    write_file(outside / "keep.txt", "keep");
    const fs::path tree = temp.path() / ".previous-1";
    write_file(tree / "sub" / "file", "x");
    fs::create_directory_symlink(outside, tree / "sub" / "mods");
    fs::create_symlink(outside / "keep.txt", tree / "keep-link");
    fs::create_symlink(temp.path() / "nowhere", tree / "dangling");
    const fs::path top_link = temp.path() / "top-link";
    fs::create_directory_symlink(outside, top_link);

    EXPECT_FALSE(remove_tree(top_link));
    EXPECT_EQ(entry_kind(top_link), EntryKind::missing);
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_EQ(entry_kind(tree), EntryKind::missing);
    // Checked after both removals, so following either the top link or one nested in the tree
    // would show up here.
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(outside / "nested" / "deep.txt"), "deep");
    EXPECT_FALSE(remove_tree(tree)) << "a missing tree is success";
}

TEST(Platform, MoveTreeMergesIntoAFolderThatIsThere) {
    TempDir temp;
    const fs::path from = temp.path() / "staging";
    const fs::path to = temp.path() / "game";
    write_file(from / "new.txt", "new");
    write_file(from / "data" / "b.txt", "b");
    write_file(to / "data" / "a.txt", "a");
    write_file(to / "kept.txt", "kept");
    fs::create_symlink("new.txt", from / "link");
    // `data` exists on both sides, so it has to be merged file by file; `new.txt` has no
    // counterpart and simply moves.
    ASSERT_FALSE(move_tree(from, to));
    EXPECT_EQ(read_file(to / "new.txt"), "new");
    EXPECT_EQ(read_file(to / "data" / "a.txt"), "a");
    EXPECT_EQ(read_file(to / "data" / "b.txt"), "b");
    EXPECT_EQ(read_file(to / "kept.txt"), "kept");
    EXPECT_EQ(entry_kind(to / "link"), EntryKind::link) << "a link moves as the link";
    EXPECT_EQ(entry_kind(from), EntryKind::missing);

    // A file in the way, or a link where a folder would merge, is never replaced or entered.
    write_file(from / "kept.txt", "other");
    EXPECT_EQ(move_tree(from, to), std::errc::file_exists);
    EXPECT_EQ(read_file(to / "kept.txt"), "kept");
    TempDir outside;
    // With the blocking file gone, the `mods` folder is the only conflict left for the next move.
    fs::remove(from / "kept.txt");
    write_file(from / "mods" / "x", "x");
    fs::create_directory_symlink(outside.path(), to / "mods");
    EXPECT_EQ(move_tree(from, to), std::errc::file_exists);
    // Had the move followed the link at `to / "mods"`, `x` would have landed in the outside
    // folder.
    EXPECT_FALSE(fs::exists(outside.path() / "x"));
    EXPECT_EQ(move_tree(temp.path() / "missing", to), std::errc::no_such_file_or_directory);
}

TEST(Platform, ExchangesTwoFolders) {
    TempDir temp;
    write_file(temp.path() / "one" / "x", "1");
    write_file(temp.path() / "two" / "y", "2");
    std::error_code error = exchange_paths(temp.path() / "one", temp.path() / "two");
    // Must come before the assertion below, otherwise a file system without this operation would
    // fail the test instead of skipping it.
    if (error == std::errc::not_supported) GTEST_SKIP() << "this file system cannot exchange";
    ASSERT_FALSE(error) << error.message();
    // The names stay and the contents swap: `one` now holds `y`, and `two` holds `x`.
    EXPECT_EQ(read_file(temp.path() / "one" / "y"), "2");
    EXPECT_EQ(read_file(temp.path() / "two" / "x"), "1");
    std::error_code missing = exchange_paths(temp.path() / "one", temp.path() / "three");
    EXPECT_TRUE(missing);
    // A missing path has to stay distinguishable from a file system that cannot exchange.
    EXPECT_NE(missing, std::errc::not_supported);
}

// True once this process has no child at all, zombies included; looks without reaping any, so a
// child left for the started process's reaper to collect must be collected by it.
bool no_child_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        // With `WNOHANG`, `waitid` returns 0 while children exist but none has ended, and fails
        // with `ECHILD` only when there are none. `WNOWAIT` leaves an ended child in place.
        // `P_ALL` counts children left by other tests too.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
        // Tested after the look, so even a zero limit gets one look.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

class StartProcess : public ::testing::Test {
protected:
    TempDir temp;
    // Built from `temp`, so `temp` must stay declared first: members are initialised in
    // declaration order.
    fs::path out = temp.path() / "out";

    ProcessStart shell(const std::string& script) {
        ProcessStart start;
        start.program = "/bin/sh";
        // After `-c` and the script, the shell takes the next word as `$0`, so `"$@"` holds just
        // the last three. They would expose splitting at spaces, dropping of empty arguments and
        // quotes being interpreted.
        start.arguments = {"-c", script, "zorvan-test", "two words", "", "\"quoted\""};
        start.working_directory = temp.path();
        return start;
    }
};

TEST_F(StartProcess, PassesArgumentsWorkingFolderAndEnvironmentAsTheyAre) {
    setenv("ZORVAN_PLATFORM_TEST", "inherited value", 1);
    // Written under another name and then renamed, so `out` never appears half written to the
    // waiting test. The relative names land in `temp` because of the working folder.
    auto pid = start_process(shell(
        "{ pwd; printf '[%s]' \"$@\"; echo; echo \"$ZORVAN_PLATFORM_TEST\"; } > out.tmp; mv out.tmp out"));
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_GT(*pid, 0);
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_EQ(read_file(out), temp.path().string() + "\n[two words][][\"quoted\"]\ninherited value\n");
}

TEST_F(StartProcess, InheritsNoDescriptorsBeyondTheStandardThree) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // A descriptor made by `dup2` never carries close-on-exec, so 57 would survive into the new
    // program unless `start_process` deals with it.
    ASSERT_EQ(dup2(leaked, 57), 57);
    ProcessStart start;
    start.program = "/bin/sleep";
    start.arguments = {"5"};
    auto pid = start_process(start);
    close(57);
    close(leaked);
    ASSERT_TRUE(pid);
    // The loader and sleep open files of their own for a moment while starting; an inherited
    // descriptor would stay.
    const fs::path descriptors_folder = "/proc/" + std::to_string(*pid) + "/fd";
    std::vector<std::string> descriptors;
    // At most 400 sleeps of 5 ms, about 2 s, which stays within the 5 s the child sleeps. The list
    // is rebuilt on each try, so the final check judges the last look.
    for (int attempt = 0; attempt < 400; ++attempt) {
        descriptors.clear();
        std::error_code error;
        // The error code forms are used because the folder can change or vanish while it is read;
        // the throwing forms would abort the test.
        for (fs::directory_iterator it(descriptors_folder, error), end; !error && it != end;
             it.increment(error)) {
            descriptors.push_back(it->path().filename());
        }
        std::sort(descriptors.begin(), descriptors.end());
        if (descriptors == std::vector<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(5ms);
    }
    kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(StartProcess, OwnSessionOnRequest) {
    // Field 6 of the stat line is the session id. The single quotes keep `$6` for awk, while the
    // shell replaces `$$` with its own process id.
    ProcessStart start = shell("awk '{print $6}' /proc/$$/stat > out.tmp; mv out.tmp out");
    ASSERT_TRUE(start_process(start));
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_EQ(read_file(out), std::to_string(getsid(0)) + "\n");
    // Without this the second wait would be satisfied by the first run's file.
    fs::remove(out);
    start.own_session = true;
    ASSERT_TRUE(start_process(start));
    ASSERT_TRUE(wait_for_file(out));
    EXPECT_NE(read_file(out), std::to_string(getsid(0)) + "\n");
}

TEST_F(StartProcess, ReportsWhatCannotBeStarted) {
    write_file(temp.path() / "not-executable", "#!/bin/sh\n");
    write_file(temp.path() / "no-interpreter", "#!/nonexistent/interpreter\n", true);
    // Four different failures: no such file, no execute permission, a script whose interpreter
    // does not exist, and a folder. Each must reach the caller as an error, not as a process that
    // started and died.
    for (const fs::path& program : {temp.path() / "missing", temp.path() / "not-executable",
                                    temp.path() / "no-interpreter", temp.path()}) {
        ProcessStart start;
        start.program = program;
        EXPECT_FALSE(start_process(start)) << program;
    }
    ProcessStart bad_folder;
    bad_folder.program = "/bin/true";
    bad_folder.working_directory = temp.path() / "missing";
    EXPECT_FALSE(start_process(bad_folder));
    // None of the failed starts leaves a child of ours behind (nothing would ever reap it).
    EXPECT_TRUE(no_child_within(60s));
}

TEST_F(StartProcess, NeverLeavesAZombieOfOurs) {
    ProcessStart start;
    start.program = "/bin/true";
    auto pid = start_process(start);
    ASSERT_TRUE(pid);
    // Also true for a zombie, so the child may still need reaping; that is why the check below is
    // separate.
    EXPECT_TRUE(wait_for_process_exit(*pid, 5s));
    // Ours until reaped; it may be a zombie for a moment, never for good.
    EXPECT_TRUE(no_child_within(60s));
}

TEST(WaitForProcessExit, GoneLiveAndZombieProcesses) {
    EXPECT_TRUE(wait_for_process_exit(0, 0ms));
    EXPECT_TRUE(wait_for_process_exit(-3, 0ms));
    // Beyond the range of `pid_t`: the low 32 bits of 2^40 are all zero, so a plain narrowing
    // would turn it into 0. The shift needs the 64-bit one.
    EXPECT_TRUE(wait_for_process_exit(std::int64_t{1} << 40, 0ms));
    EXPECT_FALSE(wait_for_process_exit(getpid(), 120ms));

    pid_t child = fork();
    if (child == 0) {
        pause();
        // `_exit` keeps the forked copy from running the rest of the tests or the exit handlers.
        _exit(0);
    }
    // Also guards the `kill` below: a failed fork gives -1, and `kill(-1, ...)` signals every
    // process it may.
    ASSERT_GT(child, 0);
    EXPECT_FALSE(wait_for_process_exit(child, 0ms));
    // It ends during the wait and is not reaped: only a wait that takes a zombie for ended sees it.
    kill(child, SIGKILL);
    EXPECT_TRUE(wait_for_process_exit(child, 60s));
    // Reaping removes the process entry, so the last check covers a process that is gone rather
    // than a zombie.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(wait_for_process_exit(child, 0ms));
}

// The start time /proc gives (clock ticks since boot).
unsigned long long started_at(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces or `)`, so counting starts after the
    // last `)`. The first word there is field 3, and the loop reads 20 words to end on field 22.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) fields >> field;
    return std::stoull(field);
}

TEST(WaitForCallerExit, AProcessStartedAfterUsIsNotOurCaller) {
    EXPECT_FALSE(wait_for_caller_exit(getpid(), 120ms)) << "not started after itself";
    // A child started in a later clock tick than this process; children of the same tick are
    // taken for the caller and waited for, so a few tries find a later one.
    std::vector<pid_t> children;
    pid_t later = -1;
    for (int attempt = 0; attempt < 50 && later < 0; ++attempt) {
        const pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        // Kept even when it shares our tick, because each one pauses until the cleanup at the end
        // kills it.
        children.push_back(child);
        if (started_at(child) > started_at(getpid()))
            later = child;
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(later, 0);
    // True although the process is alive: one that started after us cannot have called us, so its
    // id must have been reused and the caller is gone.
    EXPECT_TRUE(wait_for_caller_exit(later, 60s));
    EXPECT_FALSE(wait_for_process_exit(later, 0ms)) << "it is still running";
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST(Module, LoadsAndLooksUpSymbolsOrGivesTheLoadersText) {
    auto libc = load_module("libc.so.6");
    ASSERT_TRUE(libc) << libc.error();
    EXPECT_NE(module_symbol(*libc, "getpid"), nullptr);
    EXPECT_EQ(module_symbol(*libc, "zorvan_no_such_symbol"), nullptr);
    // In glibc a null handle makes `dlsym` search the whole program, where `getpid` would be
    // found, so an empty handle must not get that far.
    EXPECT_EQ(module_symbol(ModuleHandle{}, "getpid"), nullptr);

    TempDir temp;
    write_file(temp.path() / "not-a-library.so", "text\n");
    for (const fs::path& path : {temp.path() / "missing.so", temp.path() / "not-a-library.so"}) {
        auto loaded = load_module(path);
        ASSERT_FALSE(loaded) << path;
        EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    }
}

TEST(ExclusiveLock, KeepsASecondHolderOut) {
    TempDir temp;
    // Tries the lock from another process; `-n` makes `flock` fail at once instead of waiting, and
    // it exits with 0 only if it got the lock and ran `true`.
    const std::vector<std::string> probe = {"flock", "-n", temp.path().string(), "true"};
    {
        auto lock = lock_exclusive(temp.path());
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_NE(test::run_program(probe), 0);
        // The move must hand the lock over without letting go, so the second probe still has to
        // fail.
        ExclusiveLock moved = std::move(*lock);
        EXPECT_NE(test::run_program(probe), 0);
    }
    // Both objects are destroyed by now, so the lock must be free again.
    EXPECT_EQ(test::run_program(probe), 0);
    EXPECT_FALSE(lock_exclusive(temp.path() / "missing"));
}

}  // namespace
}  // namespace zorvan::platform
