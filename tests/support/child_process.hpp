#pragma once
// Child processes started from argument lists (no shell), and private X servers.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

namespace fs = std::filesystem;

// Runs a program (no shell) and waits for it; the exit status, or -1 when it could not start or
// did not end within `limit` (it is then killed).
int run_program(const std::vector<std::string>& argv, const fs::path& working_directory = {},
                std::chrono::seconds limit = std::chrono::seconds(120),
                const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// How a child starts: environment changes, folder, and where its standard streams go.
struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::vector<std::string> unset_env;
    fs::path working_directory;
    fs::path stdout_file;  // truncated; empty: inherited
    fs::path stderr_file;  // truncated; empty: inherited
    bool null_stdin = false;
};

// A child process from an argument list (no shell), environment inherited plus `extra_env`;
// killed on destruction when still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                 const std::vector<std::string>& unset_env = {}, const fs::path& working_directory = {});
    ChildProcess(const ProcessOptions& options, const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return pid_; }
    // Exit status (128 + signal when killed by one), or nullopt when the limit passed first.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running() { return !wait(std::chrono::milliseconds(0)); }
    // SIGTERM, then SIGKILL once `grace` passed; the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    int pid_ = -1;
    std::optional<int> status_;
};

struct ProgramOutput {
    int status = -1;  // as run_program
    std::string out;
    std::string err;
};
// run_program with standard input from /dev/null and both outputs captured (through files, so a
// chatty program never blocks on a full pipe).
ProgramOutput run_captured(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(120));

struct XvfbOptions {
    std::string screen = "1280x800x24";
    std::optional<fs::path> error_log;  // Xvfb's standard error; nullopt: inherited
};

// A private X server (Xvfb -displayfd) on a free display number, stopped on destruction.
class Xvfb {
public:
    Xvfb();
    explicit Xvfb(const XvfbOptions& options);
    bool ok() const { return !display_.empty(); }
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }  // ":N", empty when it did not start

private:
    int pid_ = -1;
    std::string display_;
};

}  // namespace zorvan::test
