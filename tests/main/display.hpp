#pragma once
// Helpers for tests that need a display: screenshots, windows, keys and clicks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace zorvan::testing {

// A private X server with the screen size the screenshots expect; its chatter discarded.
class Xvfb : public test::Xvfb {
public:
    Xvfb();
};

// A child process started from an argument list (no shell), with DISPLAY set; killed on destruction
// if still running.
class Child : public test::ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const std::string& display,
          const std::vector<std::string>& extra_env = {});  // "NAME=value"
};

// Runs a program to its end (killed after `limit`); its standard output and exit status (nothing
// when it did not start or end in time).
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
// A window's pixels, from a screenshot of the root window, in the window's own coordinates.
struct View {
    Screenshot shot;
    WindowGeometry window;
    Rgb at(int x, int y) const { return shot.at(window.x + x, window.y + y); }

    int count(int x0, int y0, int x1, int y1, auto predicate) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (predicate(at(x, y))) ++n;
        return n;
    }
};
// Waits for a window with exactly this title and reads its geometry with xwininfo.
std::optional<WindowGeometry> find_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until no window has this title: the X server destroys a client's windows only once it
// handles the closed connection, a moment after the process ended. True when none is left in time.
bool wait_for_no_window(const std::string& display, const std::string& title,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
// xdotool key sent to the window.
bool send_key(const std::string& display, const std::string& window_id, const std::string& key);
bool click(const std::string& display, const std::string& window_id, int x, int y);

inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

}  // namespace zorvan::testing
