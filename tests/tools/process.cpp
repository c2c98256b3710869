/*
 * Starts programs in the background for the tests and follows them through the two log files that
 * take their stdout and stderr. The constructor opens no pipe to the child: whoever wants its
 * output reads the whole file again, which is how a caller waits for a first line. The port
 * helpers build on that: they start a program, ask a callback whether it came up, and otherwise
 * stop it and begin again. A failed start throws nothing out of the constructor, so callers ask
 * started().
 */
#include "process.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace zorvan::tools_test {

namespace {

// Keeps log names apart when one test starts the same program more than once: "serve" gives
// serve-0.out, then serve-1.out. Without it a retry in start_on_port could read the first line of
// the attempt before.
std::atomic<int> sequence{0};

std::string read_if_any(const fs::path& file) {
    std::error_code error;
    return fs::exists(file, error) ? test::read_file(file) : std::string();
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const fs::path& log_dir, const std::string& name,
                 const Env& env, const fs::path& working_directory) {
    std::string tag = name + "-" + std::to_string(sequence++);
    out_path_ = log_dir / (tag + ".out");
    err_path_ = log_dir / (tag + ".err");
    test::ProcessOptions options;
    options.extra_env = env;
    options.working_directory = working_directory;
    options.stdout_file = out_path_;
    options.stderr_file = err_path_;
    options.null_stdin = true;
    try {
        child_ = std::make_unique<test::ChildProcess>(options, argv);
    } catch (const std::runtime_error&) {
        child_.reset();  // started() tells
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // A program that did not start counts as ended with -1. An empty answer would mean "still
    // running" and keep pollers such as first_line waiting until their limit.
    if (!child_) return -1;
    return child_->wait(limit);
}

int Process::stop(std::chrono::milliseconds grace) { return child_ ? child_->stop(grace) : -1; }

std::string Process::out() const { return read_if_any(out_path_); }
std::string Process::err() const { return read_if_any(err_path_); }

std::optional<std::string> Process::first_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = out();
        if (auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
        if (wait(std::chrono::milliseconds(0))) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::unique_ptr<Process> start_on_port(int port, const std::function<std::unique_ptr<Process>()>& start,
                                       const std::function<bool(Process&)>& ready) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Asked again before each attempt, because a failed one may mean that another server holds
        // the port now. A port that stays busy for the whole wait ends the function at once,
        // without using up the other attempts.
        if (!wait_for_free_port(port, std::chrono::seconds(120))) return nullptr;
        auto process = start();
        if (process->started() && ready(*process)) return process;
        process->stop();
    }
    return nullptr;
}

std::unique_ptr<Process> serve_on_port(const std::string& tool, const fs::path& www, int port,
                                       const fs::path& log_dir) {
    return start_on_port(
        port,
        [&] {
            return std::make_unique<Process>(
                std::vector<std::string>{tool, "serve", "--root", www.string(), "--port", std::to_string(port),
                                         "--cert", fixture("server.pem"), "--key", fixture("server.key")},
                log_dir, "serve");
        },
        // It prints its origin once it listens.
        [](Process& serve) { return serve.first_line(std::chrono::seconds(60)).has_value(); });
}

std::string fixture(const char* name) {
    return (test::fixtures_dir() / name).string();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool wait_for_text(const fs::path& file, const std::string& part, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. A file that does not exist yet reads as empty text, so the loop
        // goes on polling.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (contains(text, part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Keeps the low 8 bits of each 32-bit output. The standard fixes the sequence of mt19937, so a
    // seed gives the same bytes with every library.
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

}  // namespace zorvan::tools_test
