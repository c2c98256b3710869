#pragma once
// Helpers for tests that need a display: a private Xvfb, child processes, screenshots.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvan::testing {

// A private X server on a free display number; stopped on destruction.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A child process started from an argument list (no shell), with DISPLAY set; killed on destruction
// if still running.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& display,
          const std::vector<std::string>& extra_env = {}, bool capture_stdout = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or nothing when the limit passed first (or it died from a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    std::string read_stdout();  // after it ended
    // User plus system CPU time so far, in seconds.
    double cpu_seconds() const;

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end (killed after `limit`); its standard output and exit status.
struct RunResult {
    std::optional<int> status;
    std::string output;
};
RunResult run(const std::vector<std::string>& argv, const std::string& display,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

struct Rgb {
    int r, g, b;
};

// The whole root window as RGB pixels.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};
std::optional<Screenshot> screenshot(const std::string& display);

struct WindowGeometry {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};
// Waits for a window with exactly this title and reads its geometry with xwininfo.
std::optional<WindowGeometry> find_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));
// xdotool key sent to the window.
bool send_key(const std::string& display, const std::string& window_id, const std::string& key);
bool click(const std::string& display, const std::string& window_id, int x, int y);

inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

}  // namespace zorvan::testing
