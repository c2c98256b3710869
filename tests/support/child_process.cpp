/*
 * Starts programs through posix_spawnp and turns the way they end into one number, the exit code
 * or 128 plus the signal. The environment and the stream redirections are prepared in the parent
 * and handed to one shared helper, which gives back a process id or -1. A ChildProcess keeps its
 * status from the first successful wait, and later calls answer from it, because a reaped id may
 * already belong to another process. The X server starts through the same helper but reports its
 * display number over a pipe, and having that number is what counts as started.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "files.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zorvan::test {

static std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const std::vector<std::string>& unset_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The "=" makes the whole name match: dropping PATH removes "PATH=/bin" but keeps
        // "PATHEXT=x".
        auto named = [&](std::string_view key) { return entry.starts_with(std::string(key) + "="); };
        bool dropped =
            std::any_of(extra_env.begin(), extra_env.end(),
                        [&](const auto& kv) { return named(kv.first); }) ||
            std::any_of(unset_env.begin(), unset_env.end(), [&](const auto& key) { return named(key); });
        if (!dropped) env_text.emplace_back(entry);
    }
    // Added after the filtering, so a name given in both lists ends up set, and a replaced
    // variable appears only once.
    for (const auto& [key, value] : extra_env) env_text.push_back(key + "=" + value);
    return env_text;
}

static pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env_text,
                   const fs::path& cwd, posix_spawn_file_actions_t* extra_actions = nullptr) {
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp wants writable char pointers, hence the copy. The pointers lead into these
    // strings, so neither vector may change before the spawn.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t own;
    posix_spawn_file_actions_t* actions = extra_actions;
    if (!actions) {
        posix_spawn_file_actions_init(&own);
        actions = &own;
    }
    // Actions run in the order they were added, so redirections the caller added earlier still
    // resolve relative paths against the parent's folder, not this one.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], actions, nullptr, argp.data(), envp.data());
    // Actions passed in stay the caller's to destroy.
    if (!extra_actions) posix_spawn_file_actions_destroy(&own);
    return rc == 0 ? pid : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extra_env,
                           const std::vector<std::string>& unset_env, const fs::path& working_directory) {
    pid_ = spawn(argv, child_environment(extra_env, unset_env), working_directory);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

ChildProcess::ChildProcess(const ProcessOptions& options, const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.stdout_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn(argv, child_environment(options.extra_env, options.unset_env), options.working_directory,
                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    // Without this, a child that was already reaped would be signalled by its old id.
    if (status_) return *status_;
    kill(pid_, SIGTERM);
    if (auto status = wait(grace)) return *status;
    // SIGKILL cannot be caught or ignored, so the wait below may block without a limit.
    kill(pid_, SIGKILL);
    int status = 0;
    status_ = waitpid(pid_, &status, 0) == pid_
                  ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                  : -1;
    return *status_;
}

int run_program(const std::vector<std::string>& argv, const fs::path& working_directory,
                std::chrono::seconds limit,
                const std::vector<std::pair<std::string, std::string>>& extra_env) {
    try {
        ChildProcess child(argv, extra_env, {}, working_directory);
        return child.wait(limit).value_or(-1);  // past the limit it is killed and reaped on scope exit
    } catch (const std::runtime_error&) {
        return -1;
    }
}

ProgramOutput run_captured(const std::vector<std::string>& argv, const ProcessOptions& options,
                           std::chrono::milliseconds limit) {
    // Declared before the child so that the folder outlives it.
    TempDir logs;
    ProcessOptions captured = options;
    captured.stdout_file = logs.path() / "out";
    captured.stderr_file = logs.path() / "err";
    captured.null_stdin = true;
    ProgramOutput result;
    try {
        ChildProcess child(captured, argv);
        auto status = child.wait(limit);
        if (status) {
            result.status = *status;
        } else {
            // The status stays -1 even if the child exits with 0 on SIGTERM. What it wrote until
            // then is still read below, after it has been reaped.
            child.stop(std::chrono::seconds(5));
        }
    } catch (const std::runtime_error&) {
        return result;  // it did not start
    }
    std::error_code error;
    if (fs::exists(captured.stdout_file, error)) result.out = read_file(captured.stdout_file);
    if (fs::exists(captured.stderr_file, error)) result.err = read_file(captured.stderr_file);
    return result;
}

ChildProcess::~ChildProcess() {
    // The id check matters because kill with -1 would signal every process the user may signal.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by SIGTERM (15) gives 143. This waitpid also reaps it, so the status
            // has to be stored now.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Tested after the waitpid, so a limit of 0 still checks once, which running() relies on.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Xvfb::Xvfb() : Xvfb(XvfbOptions{}) {}

Xvfb::Xvfb(const XvfbOptions& options) {
    int fds[2];
    // Leaves the id at -1 and the display empty, so ok() is false and the destructor does nothing.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // dup2 onto 3 clears close-on-exec, unless the write end already is 3.
    if (fds[1] == 3) {
        // Takes the lowest free descriptor from 10 up, which makes the dup2 below a real copy onto
        // 3.
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Happens in the child only. If the read end is 3 in the parent, just the child's copy of it
    // is replaced.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.error_log)
        posix_spawn_file_actions_addopen(&actions, 2, options.error_log->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // -noreset: by default the server resets whenever its last client leaves, and the tests' short-lived
    // helpers (xdotool, import) leave all the time; a program that connected during a reset was refused.
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"},
                 child_environment({}, {}), {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the read below could not see end of file when the server
    // dies early, and the loop would run to its deadline.
    close(fds[1]);
    std::string number;
    // Xvfb writes the display number and a line feed once it accepts clients; a hung one is not
    // waited for past the deadline.
    pollfd readable{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // Wakes at least every 200 ms to look at the deadline again.
        if (poll(&readable, 1, 200) <= 0) continue;
        char c = 0;
        // One byte at a time up to the line feed: "99" and a line feed become ":99". End of file
        // also ends the loop.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // 250 rounds of 20 ms give the server about 5 seconds to shut down by itself before it is
    // killed.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

}  // namespace zorvan::test
