#include "display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zorvan::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(const std::string& display, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
        env.emplace_back(*e);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    for (const auto& e : extra) env.push_back(e);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        // Helper tools (xdotool, import) complain about windows that closed under them: not telling.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    auto args = pointers(argv);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Child::Child(const std::vector<std::string>& argv, const std::string& display,
             const std::vector<std::string>& extra_env, bool capture_stdout) {
    int fds[2] = {-1, -1};
    if (capture_stdout && pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    pid_ = spawn(argv, environment_with(display, extra_env), fds[1]);
    if (fds[1] >= 0) close(fds[1]);
    stdout_fd_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Child::running() {
    return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

std::string Child::read_stdout() {
    std::string out;
    if (stdout_fd_ < 0) return out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(stdout_fd_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

double Child::cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the command name start at field 3 (state); utime and stime are fields 14 and 15.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

RunResult run(const std::vector<std::string>& argv, const std::string& display,
              std::chrono::milliseconds limit) {
    Child child(argv, display, {}, true);
    RunResult result;
    // Read while it runs so a full pipe never blocks it.
    std::string output;
    std::thread reader([&] { output = child.read_stdout(); });
    result.status = child.wait(limit);
    if (!result.status) {
        kill(child.pid(), SIGKILL);
        child.wait(std::chrono::seconds(5));
    }
    reader.join();
    result.output = output;
    return result;
}

std::optional<Screenshot> screenshot(const std::string& display) {
    char name[] = "/tmp/zorvan-shot-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return std::nullopt;
    close(fd);
    const std::string path = name;
    auto result = run({"import", "-window", "root", "-depth", "8", "rgb:" + path}, display);
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    if (!result.status || *result.status != 0 || bytes.size() != 1280u * 1024u * 3u) return std::nullopt;
    return Screenshot{1280, 1024, std::move(bytes)};
}

std::optional<WindowGeometry> find_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto found =
            run({"xdotool", "search", "--name", "^" + title + "$"}, display, std::chrono::seconds(5));
        std::istringstream ids(found.output);
        std::string id;
        if (found.status && *found.status == 0 && (ids >> id)) {
            auto info = run({"xwininfo", "-id", id}, display, std::chrono::seconds(5));
            WindowGeometry geometry;
            geometry.id = id;
            std::istringstream lines(info.output);
            std::string line;
            int seen = 0;
            auto value = [](const std::string& l) { return std::atoi(l.substr(l.find(':') + 1).c_str()); };
            while (std::getline(lines, line)) {
                if (line.find("Absolute upper-left X:") != std::string::npos)
                    geometry.x = value(line), ++seen;
                if (line.find("Absolute upper-left Y:") != std::string::npos)
                    geometry.y = value(line), ++seen;
                if (line.find("  Width:") != std::string::npos) geometry.width = value(line), ++seen;
                if (line.find("  Height:") != std::string::npos) geometry.height = value(line), ++seen;
                if (line.find("Map State: IsViewable") != std::string::npos) ++seen;
            }
            if (seen == 5) return geometry;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

bool send_key(const std::string& display, const std::string& window_id, const std::string& key) {
    // The window may close on the press, before the release arrives: the status is not telling.
    auto result = run({"xdotool", "key", "--window", window_id, key}, display, std::chrono::seconds(10));
    return result.status.has_value();
}

bool click(const std::string& display, const std::string& window_id, int x, int y) {
    auto result = run(
        {"xdotool", "mousemove", "--window", window_id, std::to_string(x), std::to_string(y), "click", "1"},
        display, std::chrono::seconds(10));
    return result.status.has_value();
}

}  // namespace zorvan::testing
