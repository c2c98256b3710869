#pragma once
// Background programs of the tool tests, with their output kept in named log files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zorvan::tools_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using Output = test::ProgramOutput;
using test::wait_for_free_port;
using test::wait_for_port;

// A started program (no shell); stdout and stderr go to files under `log_dir`.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& log_dir, const std::string& name,
            const Env& env = {}, const fs::path& working_directory = {});
    // Stopped gently first: a killed server master (nginx) would leave its workers on the port.
    ~Process() { stop(std::chrono::seconds(5)); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return child_ != nullptr; }
    int pid() const { return child_ ? child_->pid() : -1; }
    // Exit status, or nullopt when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    std::string out() const;
    std::string err() const;
    // Polls stdout until it holds a full line, up to `limit` or until the process ends.
    std::optional<std::string> first_line(std::chrono::milliseconds limit);

private:
    fs::path out_path_;
    fs::path err_path_;
    std::unique_ptr<test::ChildProcess> child_;
};

// Runs to the end (bounded) and returns what it printed.
inline Output run(const std::vector<std::string>& argv, const Env& env = {},
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    test::ProcessOptions options;
    options.extra_env = env;
    return test::run_captured(argv, options, limit);
}

// An Xvfb server of its own on a free display, its errors in `log_dir`/xvfb.err.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& log_dir) : xvfb_(options(log_dir)) {}
    // ":N", empty when it did not start.
    const std::string& name() const { return xvfb_.display(); }

private:
    static test::XvfbOptions options(const fs::path& log_dir) {
        test::XvfbOptions options;
        options.screen = "1024x768x24";
        options.error_log = log_dir / "xvfb.err";
        return options;
    }
    test::Xvfb xvfb_;
};

// Starts a server on `port`, which other suites use too: waits until the port is free, starts it,
// and tries again when it never says it is listening (`ready`, its own word, false once it ended)
// because another server took the port first. Null when no attempt came up.
std::unique_ptr<Process> start_on_port(int port, const std::function<std::unique_ptr<Process>()>& start,
                                       const std::function<bool(Process&)>& ready);

// The release tool (`tool`) serving `www` on `port` with the fixture certificate, through
// start_on_port; its output in `log_dir`.
std::unique_ptr<Process> serve_on_port(const std::string& tool, const fs::path& www, int port,
                                       const fs::path& log_dir);

// A fixture file's path as the tools take it on their command lines.
std::string fixture(const char* name);

bool contains(const std::string& text, const std::string& part);

// Polls a file until it holds `part`, up to `limit`.
bool wait_for_text(const fs::path& file, const std::string& part, std::chrono::seconds limit);

// Incompressible bytes, the same for every seed value, like a game's packed assets.
std::string noise(std::size_t size, unsigned seed);

}  // namespace zorvan::tools_test
