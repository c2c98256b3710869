// The real start-up sequence with scripted update attempts: the first-message wait, the fast path
// without a window, and the window opening with what the first message said.
#include "startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app.hpp"
#include "display.hpp"

namespace zorvan::launcher {
namespace {

using update::MessageSender;
using update::PipelineResult;
using update::WorkerMessage;
using namespace std::chrono_literals;

struct Seen {
    int frames = 0;
    std::string first_status;
    std::optional<float> first_progress;
    bool first_failed = false;
    std::string last_status;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
    }

    // Runs the start-up sequence, recording what the window painted.
    int run(WorkerPipeline pipeline, std::function<void(const LauncherApp&)> extra = {},
            std::string_view logo_svg = {}) {
        StartupOptions options;
        options.pipeline = std::move(pipeline);
        options.logo_svg = logo_svg;
        options.on_frame = [this, extra](const LauncherApp& app) {
            if (seen_.frames++ == 0) {
                seen_.first_status = app.status;
                seen_.first_progress = app.progress;
                seen_.first_failed = app.failed;
            }
            seen_.last_status = app.status;
            if (extra) extra(app);
        };
        return run_launcher({}, options);
    }

    testing::Xvfb xvfb_;
    Seen seen_;
};

TEST_F(Startup, CloseWithinTheWaitEndsWithStatusZeroAndNoWindow) {
    // No display at all: any attempt to open the window would fail with status 1.
    unsetenv("DISPLAY");
    const int status = run([](MessageSender) -> PipelineResult { return {}; });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen_.frames, 0);
}

// The worker says one thing at once, then waits until the window has painted before it succeeds, so
// the window closes itself.
struct FirstMessageCase {
    const char* name;
    WorkerMessage message;
    std::string status;
    std::optional<float> progress;
};

void PrintTo(const FirstMessageCase& c, std::ostream* os) {
    *os << c.name;
}

class FirstMessage : public Startup, public ::testing::WithParamInterface<FirstMessageCase> {};

TEST_P(FirstMessage, OpensTheWindowAlreadyShowingIt) {
    auto painted = std::make_shared<std::promise<void>>();
    auto painted_future = painted->get_future().share();
    auto once = std::make_shared<std::once_flag>();
    const WorkerMessage message = GetParam().message;
    const int status = run(
        [message, painted_future](MessageSender messages) -> PipelineResult {
            messages.send(message);
            painted_future.wait_for(20s);
            return {};
        },
        [painted, once](const LauncherApp&) { std::call_once(*once, [&] { painted->set_value(); }); });
    EXPECT_EQ(status, 0);
    EXPECT_GE(seen_.frames, 1);
    EXPECT_EQ(seen_.first_status, GetParam().status);
    EXPECT_EQ(seen_.first_progress, GetParam().progress);
    EXPECT_FALSE(seen_.first_failed);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FirstMessage,
    ::testing::Values(FirstMessageCase{"Status",
                                       WorkerMessage{WorkerMessage::Status{"Preparing Zorvan 1.4.0\u2026"}},
                                       "Preparing Zorvan 1.4.0\u2026", std::nullopt},
                      FirstMessageCase{"Progress", WorkerMessage{WorkerMessage::Progress{0, 157'286'400}},
                                       "Downloading   0.0 / 157.3 MB", 0.0f}),
    [](const auto& info) { return info.param.name; });

TEST_F(Startup, FailedFirstOpensTheFailureScreenAndEscapeCloses) {
    std::thread escape;
    std::atomic<bool> sent{false};
    const std::string display = xvfb_.display();
    const int status = run([](MessageSender) -> PipelineResult { return update::fail(update::REACH, ""); },
                           [&](const LauncherApp&) {
                               if (sent.exchange(true)) return;
                               escape = std::thread([display] {
                                   auto window = testing::find_window(display, "Zorvan");
                                   if (window) testing::send_key(display, window->id, "Escape");
                               });
                           });
    if (escape.joinable()) escape.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(seen_.first_failed);
    EXPECT_EQ(seen_.first_status, std::string(update::REACH));
}

// The worker stays silent until the window has painted (so the wait has passed), then says one thing
// and succeeds once that is on screen. The worker is never joined: what it waits on is shared.
TEST_F(Startup, NothingWithinTheWaitShowsCheckingAndALaterCloseClosesTheWindow) {
    struct Painted {
        std::promise<void> first, applying;
        std::shared_future<void> first_seen = first.get_future().share();
        std::shared_future<void> applying_seen = applying.get_future().share();
        bool first_set = false, applying_set = false;
    };
    auto painted = std::make_shared<Painted>();
    const std::string applying = "Applying update\u2026";
    const int status = run(
        [painted, applying](MessageSender messages) -> PipelineResult {
            painted->first_seen.wait_for(60s);
            messages.send(WorkerMessage{WorkerMessage::Status{applying}});
            painted->applying_seen.wait_for(60s);
            return {};
        },
        [painted, applying](const LauncherApp& app) {
            if (!std::exchange(painted->first_set, true)) painted->first.set_value();
            if (app.status == applying && !std::exchange(painted->applying_set, true))
                painted->applying.set_value();
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen_.first_status, "Checking for updates\u2026");
    EXPECT_EQ(seen_.last_status, "Applying update\u2026");
    EXPECT_GE(seen_.frames, 2);
}

TEST_F(Startup, WindowFailureEndsWithStatusOne) {
    unsetenv("DISPLAY");
    ::testing::internal::CaptureStderr();
    const int status = run([](MessageSender) -> PipelineResult { return update::fail(update::REACH, ""); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_EQ(seen_.frames, 0);
}

TEST_F(Startup, ALogoThatCannotBeDrawnEndsWithStatusOneAfterTheFontsAreInstalled) {
    // The fonts are in the atlas over read-only bytes when the logo fails; tearing the toolkit down
    // must not free them.
    ::testing::internal::CaptureStderr();
    const int status = run([](MessageSender) -> PipelineResult { return update::fail(update::REACH, ""); },
                           {}, "<svg xmlns='http://www.w3.org/2000/svg' width='0' height='0'></svg>");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error: Failed to create SVG Pixmap of size 0x0\n");
    EXPECT_EQ(seen_.frames, 0);
}

}  // namespace
}  // namespace zorvan::launcher
