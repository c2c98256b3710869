#pragma once
// Child processes for the tool tests: captured output, background servers, bounded waits.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::tools_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Output {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string out;
    std::string err;
};

// A started program (no shell); stdout and stderr go to files under `log_dir`.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& log_dir, const std::string& name,
            const Env& env = {}, const fs::path& working_directory = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Exit status, or nullopt when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    std::string out() const;
    std::string err() const;
    // Polls stdout until it holds a full line, up to `limit` or until the process ends.
    std::optional<std::string> first_line(std::chrono::milliseconds limit);
    void remove_logs() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    fs::path out_path_;
    fs::path err_path_;
};

// Runs to the end (bounded) and returns what it printed.
Output run(const std::vector<std::string>& argv, const Env& env = {},
           std::chrono::seconds limit = std::chrono::seconds(120));

// True once something accepts TCP connections on 127.0.0.1:port, polled up to `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// True once nothing listens on 127.0.0.1:port (other suites share the test origin's port).
bool wait_for_free_port(int port, std::chrono::milliseconds limit);

// An Xvfb server of its own on a free display; stopped on destruction.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& log_dir);
    ~VirtualDisplay();
    // ":N", empty when it did not start.
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
};

}  // namespace zorvan::tools_test
