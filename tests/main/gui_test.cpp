// The launcher window under a private Xvfb, checked by the pixels of real screenshots. The scripted
// driver runs the real start-up and window code; one test runs the real Zorvan binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "display.hpp"

namespace zorvan::testing {
namespace {

using namespace std::chrono_literals;

constexpr Rgb PANEL_FILL{15, 14, 13};
constexpr Rgb GOLD{222, 186, 119};
constexpr Rgb CREAM{249, 231, 195};
constexpr int WIDTH = 520;
constexpr int HEIGHT = 278;
// Where the layout puts things, in window pixels at scale 1.
constexpr int STATUS_TOP = 136;
constexpr float STATUS_LINE = 18.0f * 1361.0f / 1000.0f;
constexpr int BELOW_ONE_LINE = 177;   // status bottom + 17: bar, busy indicator or "Try again"
constexpr int BELOW_TWO_LINES = 202;  // the connection sentence takes two lines

// GOLD and its anti-aliased edges over PANEL_FILL, but not CREAM text.
bool goldish(Rgb c) {
    return c.r > 90 && c.r > 2 * c.b - 20 && c.r - c.b > 35 && c.r > c.g;
}
bool gold(Rgb c) {
    return near(c, GOLD, 3);
}
bool creamish(Rgb c) {
    return c.r > 150 && c.b > 140 && c.r > c.b + 20;
}
// Anything of the logo's warm gradient, from #FFF7DE down to #DCA352.
bool logoish(Rgb c) {
    return c.r > 150 && c.r >= c.b + 20;
}

// The solid GOLD face: rows and columns of the middle region with many exact GOLD pixels.
struct Block {
    int top = -1, bottom = -1, left = -1, right = -1;
    bool found() const { return top >= 0; }
};
Block gold_block(const View& view) {
    Block block;
    for (int y = 140; y < HEIGHT; ++y) {
        if (view.count(150, y, 370, y + 1, gold) >= 60) {
            if (block.top < 0) block.top = y;
            block.bottom = y;
        }
    }
    if (!block.found()) return block;
    for (int x = 150; x < 370; ++x) {
        if (view.count(x, block.top, x + 1, block.bottom + 1, gold) >= 10) {
            if (block.left < 0) block.left = x;
            block.right = x;
        }
    }
    return block;
}

class Window : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        child_ = std::make_unique<Child>(argv, xvfb_.display(), env);
        auto window = find_window(xvfb_.display(), "Zorvan");
        ASSERT_TRUE(window) << "no window titled Zorvan appeared";
        window_ = *window;
        // The first frame is on screen once the logo is.
        ASSERT_TRUE(
            eventually([](const View& v) { return v.count(138, 16, 382, 124, logoish) > 1000; }, 20s));
    }
    void start_driver(const std::string& script, const std::vector<std::string>& env = {}) {
        start({ZORVAN_GUI_DRIVER, script}, env);
    }

    View view() {
        auto shot = screenshot(xvfb_.display());
        EXPECT_TRUE(shot) << "screenshot failed";
        return View{shot ? std::move(*shot) : Screenshot{}, window_};
    }

    // Screenshots until `check` holds or the limit passes; the screenshot that passed.
    std::optional<View> eventually(auto check, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            View v = view();
            if (v.shot.width && check(v)) return v;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    View failure_screen() {
        auto shown = eventually([](const View& v) { return gold_block(v).found(); });
        EXPECT_TRUE(shown) << "no failure screen";
        return shown ? std::move(*shown) : view();
    }

    // Presses on the status line at `from_x` and drags to `to_x`, paced like a hand: the toolkit
    // samples the pointer once a frame.
    void drag_along_status(int from_x, int to_x) {
        const std::string& id = window_.id;
        const std::string y = std::to_string(STATUS_TOP + 12);
        const std::string middle = std::to_string((from_x + to_x) / 2);
        run({"xdotool", "mousemove", "--window", id, std::to_string(from_x), y, "sleep", "0.2", "mousedown", "1",
             "sleep", "0.2", "mousemove", "--window", id, middle, y, "sleep", "0.2", "mousemove", "--window", id,
             std::to_string(to_x), y, "sleep", "0.2", "mouseup", "1"},
            xvfb_.display());
    }

    // The selection highlight behind the status line between x0 and x1.
    static bool selected(const View& v, int x0, int x1) {
        return v.count(x0, STATUS_TOP, x1, STATUS_TOP + 24, [](Rgb c) { return c.b > c.r + 30; }) >
               (x1 - x0) * 2;
    }

    bool busy_visible(const View& v, int top) const {
        return v.count(249, top - 2, 272, top + 21, goldish) >= 6;
    }

    void expect_common(const View& v) {
        for (auto [x, y] :
             {std::pair{0, 0}, {WIDTH - 1, 0}, {0, HEIGHT - 1}, {WIDTH - 1, HEIGHT - 1}, {5, 140}})
            EXPECT_TRUE(near(v.at(x, y), PANEL_FILL, 0)) << "corner " << x << "," << y;
        // The logo fills its 244 x 108 box at the top and stays inside it.
        EXPECT_GT(v.count(138, 16, 382, 124, logoish), 244 * 108 / 16);
        EXPECT_GT(v.count(138, 16, 160, 124, logoish), 0);  // the Z starts near the box's left edge
        EXPECT_GT(v.count(360, 16, 382, 124, logoish), 0);  // the N ends near its right edge
        EXPECT_EQ(v.count(0, 0, WIDTH, 15, logoish), 0);
        EXPECT_EQ(v.count(0, 16, 137, 124, logoish), 0);
        EXPECT_EQ(v.count(383, 16, WIDTH, 124, logoish), 0);
    }

    void close_with_escape() {
        send_key(xvfb_.display(), window_.id, "Escape");
        auto status = child_->wait(10s);
        ASSERT_TRUE(status) << "the window did not close on Escape";
        EXPECT_EQ(*status, 0);
        // xdotool types into a focused window through the server's own keyboard, and on a loaded
        // machine the window can be gone before the release: the key then stays down, repeats, and
        // closes the next window at once. Released here, and the next start waits for this window to
        // be gone, or it could find it instead of its own.
        run({"xdotool", "keyup", "Escape"}, xvfb_.display());
        EXPECT_TRUE(wait_for_no_window(xvfb_.display(), "Zorvan")) << "the closed window stayed on the screen";
    }

    Xvfb xvfb_;
    std::unique_ptr<Child> child_;
    WindowGeometry window_;
};

TEST_F(Window, RealLauncherOpensTitledCentredFixedSizeAndEscapeCloses) {
    start({ZORVAN_LAUNCHER});
    EXPECT_EQ(window_.width, WIDTH);
    EXPECT_EQ(window_.height, HEIGHT);
    EXPECT_EQ(window_.x, (1280 - WIDTH) / 2);
    EXPECT_EQ(window_.y, (1024 - HEIGHT) / 2);
    // Built outside an installation, the attempt fails at once: the failure screen.
    ASSERT_TRUE(eventually([](const View& v) { return gold_block(v).found(); }));
    expect_common(view());
    close_with_escape();
}

TEST_F(Window, FailureScreenShowsTryAgainBlockAndCloseBelow) {
    start_driver("failure");
    const View v = failure_screen();
    expect_common(v);
    const Block block = gold_block(v);
    ASSERT_TRUE(block.found());
    EXPECT_NEAR(block.bottom - block.top + 1, 33, 1);
    EXPECT_NEAR(block.right - block.left + 1, 154, 1);
    EXPECT_NEAR((block.left + block.right + 1) / 2.0, WIDTH / 2.0, 1);
    EXPECT_NEAR(block.top, BELOW_TWO_LINES, 1);
    // "Close" in GOLD directly below, centred, and nothing else in GOLD further down.
    const int close_top = block.bottom + 1 + 3;
    EXPECT_GT(v.count(220, close_top, 300, close_top + 22, goldish), 40);
    EXPECT_EQ(v.count(0, close_top, 220, HEIGHT, goldish) + v.count(300, close_top, WIDTH, HEIGHT, goldish),
              0);
    // The sentence in CREAM, centred on one line.
    EXPECT_GT(v.count(47, STATUS_TOP, 473, STATUS_TOP + 25, [](Rgb c) { return near(c, CREAM, 3); }), 50);
    EXPECT_EQ(v.count(0, STATUS_TOP, 47, BELOW_TWO_LINES, creamish), 0);
    EXPECT_EQ(v.count(473, STATUS_TOP, WIDTH, BELOW_TWO_LINES, creamish), 0);
    close_with_escape();
}

TEST_F(Window, WorkingScreenShowsTheBusyArcAndCancelButNoButtonFace) {
    start_driver("working");
    auto shown = eventually([&](const View& s) { return busy_visible(s, BELOW_ONE_LINE); });
    ASSERT_TRUE(shown) << "no busy indicator";
    const View& v = *shown;
    expect_common(v);
    EXPECT_FALSE(gold_block(v).found());
    // "Cancel" 16 below the 18-high indicator.
    const int cancel_top = BELOW_ONE_LINE + 18 + 16;
    EXPECT_GT(v.count(220, cancel_top, 300, cancel_top + 22, goldish), 40);
    // Enter does nothing here: input that comes after it is still taken, by the same screen.
    send_key(xvfb_.display(), window_.id, "Return");
    drag_along_status(250, 340);
    auto after = eventually([](const View& s) { return selected(s, 255, 335); });
    ASSERT_TRUE(after) << "the window no longer takes input after Enter";
    EXPECT_TRUE(child_->running());
    EXPECT_FALSE(gold_block(*after).found());
    EXPECT_GT(after->count(220, cancel_top, 300, cancel_top + 22, goldish), 40);
    close_with_escape();
}

TEST_F(Window, EnterOnTheFailureScreenRetries) {
    start_driver("failure-then-working");
    ASSERT_TRUE(gold_block(failure_screen()).found());
    send_key(xvfb_.display(), window_.id, "Return");
    EXPECT_TRUE(
        eventually([&](const View& v) { return !gold_block(v).found() && busy_visible(v, BELOW_ONE_LINE); }));
    View v = view();
    EXPECT_GT(v.count(220, BELOW_ONE_LINE + 34, 300, BELOW_ONE_LINE + 56, goldish), 40);  // "Cancel"
    close_with_escape();
}

TEST_F(Window, ClickingTryAgainRetriesAndClickingCancelCloses) {
    start_driver("failure-then-working");
    const Block block = gold_block(failure_screen());
    ASSERT_TRUE(block.found());
    click(xvfb_.display(), window_.id, WIDTH / 2, (block.top + block.bottom) / 2);
    ASSERT_TRUE(
        eventually([&](const View& v) { return !gold_block(v).found() && busy_visible(v, BELOW_ONE_LINE); }));
    click(xvfb_.display(), window_.id, WIDTH / 2, BELOW_ONE_LINE + 18 + 16 + 10);
    auto status = child_->wait(10s);
    ASSERT_TRUE(status) << "Cancel did not close the window";
    EXPECT_EQ(*status, 0);
}

TEST_F(Window, StatusTextCanBeSelectedAndCopied) {
    start_driver("failure");
    ASSERT_TRUE(gold_block(failure_screen()).found());
    drag_along_status(60, 300);
    // The highlight sits behind the start of the line.
    ASSERT_TRUE(eventually([](const View& v) { return selected(v, 60, 290); })) << "no selection";
    send_key(xvfb_.display(), window_.id, "ctrl+c");
    RunResult copied;
    for (int i = 0; i < 100; ++i) {
        copied = run({"xclip", "-o", "-selection", "clipboard"}, xvfb_.display(), 5s);
        if (copied.status == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(copied.status, 0) << "nothing was copied";
    EXPECT_EQ(copied.output.rfind("Could not reach Zorvan. Check", 0), 0u) << copied.output;
    EXPECT_LT(copied.output.size(), 50u);
    EXPECT_TRUE(child_->running());  // dragging over the text did nothing else
    close_with_escape();
}

struct BarCase {
    const char* name;
    const char* script;
    double fill;
};

void PrintTo(const BarCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressBar : public Window, public ::testing::WithParamInterface<BarCase> {};

TEST_P(ProgressBar, FillsItsShareOfThe372By5Track) {
    start_driver(GetParam().script);
    const int bar_top = BELOW_ONE_LINE;
    const int mid = bar_top + 2;
    auto shown = eventually([&](const View& s) { return goldish(s.at(75, mid)); });
    ASSERT_TRUE(shown) << "no bar";
    const View& v = *shown;
    expect_common(v);
    const int filled = v.count(74, mid, 74 + 372, mid + 1, goldish);
    EXPECT_NEAR(filled, GetParam().fill, 3);
    EXPECT_TRUE(goldish(v.at(75, mid)));  // the fill starts at the left end
    if (GetParam().fill < 360) {
        EXPECT_TRUE(near(v.at(440, mid), Rgb{10, 10, 10}, 1));  // dark track
    }
    EXPECT_TRUE(near(v.at(74 + 186, bar_top - 3), PANEL_FILL, 0));
    EXPECT_TRUE(near(v.at(74 + 186, bar_top + 7), PANEL_FILL, 0));
    EXPECT_EQ(v.count(249, bar_top + 8, 272, bar_top + 21, goldish), 0);  // no busy indicator below
    close_with_escape();
}

INSTANTIATE_TEST_SUITE_P(Values, ProgressBar,
                         ::testing::Values(BarCase{"Zero", "progress:0:157286400", 5},
                                           BarCase{"Third", "progress:33:100", 372 * 0.33},
                                           BarCase{"Full", "progress:100:100", 372},
                                           BarCase{"ZeroOfZero", "progress:0:0", 5},
                                           BarCase{"SomeOfZero", "progress:7:0", 372}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Window, LightThemeChangesOnlyTheTrack) {
    start_driver("progress:33:100", {"GTK_THEME=Adwaita"});
    auto shown = eventually([](const View& s) { return goldish(s.at(75, BELOW_ONE_LINE + 2)); });
    ASSERT_TRUE(shown) << "no bar";
    EXPECT_TRUE(near(shown->at(440, BELOW_ONE_LINE + 2), Rgb{255, 255, 255}, 1));
    EXPECT_TRUE(near(shown->at(0, 0), PANEL_FILL, 0));
    close_with_escape();
}

// GLFW on X11 reads the scale from the display's Xft.dpi once, at start.
void set_display_dpi(const std::string& display, int dpi) {
    run({"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
         "Xft.dpi:\t" + std::to_string(dpi) + "\n"},
        display);
}

// Pixels of two same-sized views that differ at all; every pixel when the sizes differ.
int differing(const View& a, const View& b) {
    if (a.window.width != b.window.width || a.window.height != b.window.height)
        return a.window.width * a.window.height;
    int n = 0;
    for (int y = 0; y < a.window.height; ++y)
        for (int x = 0; x < a.window.width; ++x)
            if (!near(a.at(x, y), b.at(x, y), 0)) ++n;
    return n;
}

// A monitor change where the system reports it: X11 through GLFW never does, so the driver hands the
// window each new scale (on SIGUSR1) through the call the system's notice makes. After the change the
// window shows exactly what a window started at that scale shows, at twice the size; after the change
// back, exactly what it showed before.
TEST_F(Window, FollowsContentScaleChangesAsIfStartedAtTheNewScale) {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    // The pointer away from every window, so nothing is hovered.
    run({"xdotool", "mousemove", "1279", "1023"}, xvfb_.display());
    const auto gold_pixels = [](const View& v) {
        return v.count(0, 0, v.window.width, v.window.height, gold);
    };

    set_display_dpi(xvfb_.display(), 192);
    start_driver("failure");
    EXPECT_EQ(window_.width, 2 * WIDTH);
    EXPECT_EQ(window_.height, 2 * HEIGHT);
    // The still failure screen: the button face, four times its area at scale 1.
    const auto started_at_two =
        eventually([&](const View& v) { return gold_pixels(v) > 4 * 154 * 33 * 3 / 4; });
    ASSERT_TRUE(started_at_two) << "no failure screen at scale 2";
    close_with_escape();

    set_display_dpi(xvfb_.display(), 96);
    start({ZORVAN_GUI_DRIVER, "failure", "2", "1"});
    ASSERT_EQ(window_.width, WIDTH);
    // Room to grow on the screen.
    run({"xdotool", "windowmove", window_.id, "0", "0"}, xvfb_.display());
    auto moved = find_window(xvfb_.display(), "Zorvan");
    ASSERT_TRUE(moved);
    window_ = *moved;
    const View at_one = failure_screen();
    expect_common(at_one);
    const int gold_at_one = gold_pixels(at_one);
    EXPECT_NEAR(gold_pixels(*started_at_two), 4 * gold_at_one, gold_at_one / 2);

    // Until the window looks like `reference`, at its size; the pixels still differing.
    const auto until_like = [&](const View& reference) {
        int left = -1;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            if (auto window = find_window(xvfb_.display(), "Zorvan", 5s)) window_ = *window;
            const View v = view();
            if (v.shot.width && v.window.x + v.window.width <= v.shot.width &&
                v.window.y + v.window.height <= v.shot.height)
                left = differing(v, reference);
            if (left == 0) break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return left;
    };
    ASSERT_EQ(::kill(child_->pid(), SIGUSR1), 0);
    EXPECT_EQ(until_like(*started_at_two), 0) << "window " << window_.width << "x" << window_.height;
    EXPECT_TRUE(child_->running());
    ASSERT_EQ(::kill(child_->pid(), SIGUSR1), 0);
    EXPECT_EQ(until_like(at_one), 0) << "window " << window_.width << "x" << window_.height;
    close_with_escape();
}

TEST_F(Window, LongStatusWrapsIntoCentredLinesAndPushesTheRestDown) {
    start_driver("long");
    const int below_three = STATUS_TOP + static_cast<int>(std::lround(3 * STATUS_LINE)) + 17;
    auto shown = eventually([&](const View& s) { return busy_visible(s, below_three); });
    ASSERT_TRUE(shown) << "no busy indicator below three lines";
    const View& v = *shown;
    int lines = 0;
    for (int line = 0; line < 4; ++line) {
        // Descenders end where the next line starts.
        const int top = STATUS_TOP + static_cast<int>(std::lround(line * STATUS_LINE)) + 1;
        const int bottom = STATUS_TOP + static_cast<int>(std::lround((line + 1) * STATUS_LINE));
        int left = WIDTH, right = -1;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < WIDTH; ++x)
                if (creamish(v.at(x, y))) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        if (right < 0) break;
        ++lines;
        EXPECT_GE(left, 47) << "line " << line;
        EXPECT_LE(right, 473) << "line " << line;
        EXPECT_NEAR((left + right) / 2.0, WIDTH / 2.0, 3) << "line " << line;
    }
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(v.count(249, BELOW_ONE_LINE, 272, BELOW_ONE_LINE + 18, goldish), 0);
    auto window = find_window(xvfb_.display(), "Zorvan");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->height, HEIGHT);  // no growth
    close_with_escape();
}

}  // namespace
}  // namespace zorvan::testing
