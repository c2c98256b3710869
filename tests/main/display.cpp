/*
 * Drives and inspects windows on an X display through command-line tools: import for pixels,
 * xdotool for searches, keys and clicks, xwininfo for geometry. Each of these calls goes through
 * `run`, which sets DISPLAY, applies a time limit and reports a missing exit status when the tool
 * did not finish. A test usually waits in find_window, passes the id it gets to send_key or click,
 * and uses the geometry to place pixels within a screenshot. Nothing is remembered between calls,
 * so an id can go stale as soon as its window closes.
 */
#include "display.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvan::testing {

namespace {

using Clock = std::chrono::steady_clock;

test::XvfbOptions screen_options() {
    test::XvfbOptions options;
    // Must agree with the size and byte count in `screenshot`, which rejects an image of any other
    // size.
    options.screen = "1280x1024x24";
    options.error_log = "/dev/null";
    return options;
}

// An empty `display` removes DISPLAY from the child's environment instead of setting it to
// nothing. Extra entries are split at the first "=": "A=b=c" sets A to "b=c", and "A" alone sets
// it to an empty value.
test::ProcessOptions with_display(const std::string& display, const std::vector<std::string>& extra) {
    test::ProcessOptions options;
    if (display.empty()) {
        options.unset_env.push_back("DISPLAY");
    } else {
        options.extra_env.emplace_back("DISPLAY", display);
    }
    for (const auto& entry : extra) {
        auto equals = entry.find('=');
        options.extra_env.emplace_back(entry.substr(0, equals),
                                       equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    return options;
}

}  // namespace

Xvfb::Xvfb() : test::Xvfb(screen_options()) {}

Child::Child(const std::vector<std::string>& argv, const std::string& display,
             const std::vector<std::string>& extra_env)
    : ChildProcess(with_display(display, extra_env), argv) {}

RunResult run(const std::vector<std::string>& argv, const std::string& display,
              std::chrono::milliseconds limit) {
    // Helper tools (xdotool, import) complain about windows that closed under them: their errors
    // are captured and not looked at.
    auto result = test::run_captured(argv, with_display(display, {}), limit);
    RunResult out;
    // A status of -1 becomes an empty optional, so callers can tell a tool that did not finish
    // from one that ended with an error code.
    if (result.status != -1) out.status = result.status;
    out.output = std::move(result.out);
    return out;
}

std::optional<Screenshot> screenshot(const std::string& display) {
    // A writable array, because mkstemp replaces the X characters in place. It also creates the
    // file, which reserves the name until import writes to it by path.
    char name[] = "/tmp/zorvan-shot-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return std::nullopt;
    close(fd);
    const std::string path = name;
    // The rgb: format has no header and depth 8 means one byte per channel, so a full screen is
    // exactly 1280 × 1024 × 3 = 3,932,160 bytes.
    auto result = run({"import", "-window", "root", "-depth", "8", "rgb:" + path}, display);
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the result is judged, so a failed capture leaves no file behind either.
    std::filesystem::remove(path);
    // Screenshot::at indexes without a bounds check, so a short image has to be turned away here.
    if (!result.status || *result.status != 0 || bytes.size() != 1280u * 1024u * 3u) return std::nullopt;
    return Screenshot{1280, 1024, std::move(bytes)};
}

namespace {

// The windows with exactly this title, nothing when xdotool did not run to its end (it exits 1 when
// it finds none).
std::optional<std::vector<std::string>> window_ids(const std::string& display, const std::string& title) {
    auto found = run({"xdotool", "search", "--name", "^" + title + "$"}, display, std::chrono::seconds(5));
    // Kept apart from an empty list: wait_for_no_window must not take a search that timed out for
    // proof that the window is gone.
    if (!found.status) return std::nullopt;
    std::vector<std::string> ids;
    std::istringstream lines(found.output);
    for (std::string id; lines >> id;) ids.push_back(id);
    return ids;
}

}  // namespace

// Polls about every 50 ms until one xwininfo report holds all five facts: x, y, width, height and
// a viewable map state. A window that is not yet mapped, or that vanished between the two tools,
// falls short of five and is looked up again. The deadline is checked only between rounds, so a
// slow tool can overrun `limit`, and a limit of zero returns nothing without looking.
std::optional<WindowGeometry> find_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto ids = window_ids(display, title);
        if (ids && !ids->empty()) {
            // When several windows share the title, only the first one listed is examined.
            const std::string& id = ids->front();
            auto info = run({"xwininfo", "-id", id}, display, std::chrono::seconds(5));
            WindowGeometry geometry;
            geometry.id = id;
            std::istringstream lines(info.output);
            std::string line;
            int seen = 0;
            // Takes the number after the first colon; atoi skips the spaces, so "  Width: 640"
            // gives 640.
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

bool wait_for_no_window(const std::string& display, const std::string& title, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The test comes last, so even a limit of zero searches once.
    do {
        const auto ids = window_ids(display, title);
        if (ids && ids->empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return false;
}

bool send_key(const std::string& display, const std::string& window_id, const std::string& key) {
    // The window may close on the press, before the release arrives: the status is not telling.
    auto result = run({"xdotool", "key", "--window", window_id, key}, display, std::chrono::seconds(10));
    return result.status.has_value();
}

// x and y are relative to the window. Move and click go in one xdotool command, which runs them in
// order. As in send_key, true means only that the tool ended in time.
bool click(const std::string& display, const std::string& window_id, int x, int y) {
    auto result = run(
        {"xdotool", "mousemove", "--window", window_id, std::to_string(x), std::to_string(y), "click", "1"},
        display, std::chrono::seconds(10));
    return result.status.has_value();
}

}  // namespace zorvan::testing
