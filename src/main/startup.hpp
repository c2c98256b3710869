#pragma once
// Process start-up: the framework's hook, the first update worker, the first-message wait, and the
// window. Main thread, except the worker thread body.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/pipeline.hpp"
#include "update/worker_message.hpp"

namespace zorvan::launcher {

class LauncherApp;

inline constexpr const char* APP_NAME = "Zorvan";
inline constexpr std::chrono::milliseconds FIRST_MESSAGE_WAIT{500};

// One update attempt; the launcher's own runs the update pipeline, tests pass scripted ones.
using WorkerPipeline = std::function<update::PipelineResult(update::MessageSender)>;

// A new channel and a detached thread running `pipeline`; returns the receiving end.
update::MessageReceiver start_update_worker(WorkerPipeline pipeline);

// Premultiplied RGBA to straight alpha, for the window icon.
std::vector<std::uint8_t> to_straight_alpha(std::span<const std::uint8_t> premultiplied);

struct StartupOptions {
    WorkerPipeline pipeline;
    // The running executable, taken from the OS once and also given to the pipeline; empty: the
    // start-up hook asks the OS itself.
    std::filesystem::path executable;
    // Called after every painted frame; lets tests see what the window shows.
    std::function<void(const LauncherApp&)> on_frame;
    // Empty: the embedded logo. Tests pass one that cannot be drawn.
    std::string_view logo_svg;
};

// What the window takes over once the first-message wait found no Close.
struct WindowStart {
    update::MessageReceiver messages;
    std::optional<update::WorkerMessage> first_message;
    const StartupOptions* options = nullptr;
};

// The window's life; returns the exit status. Holds the GUI stack: linked into the tests and into
// the window module, never into the launcher executable itself.
int run_window_stage(WindowStart start);

// The window module's exported entry: `int zorvan_window_stage(WindowStart*)`.
inline constexpr const char* WINDOW_STAGE_SYMBOL = "zorvan_window_stage";

// Loads the window module from the running executable's folder and runs its stage. A module that is
// missing or cannot be loaded is a start-up failure.
int run_window_module(WindowStart start);

using WindowStage = int (*)(WindowStart start);

// The whole start-up sequence and the window's life; returns the exit status. Failures are written
// to standard error as "Error: " and a description. The launcher executable passes
// run_window_module, so the fast path never loads the GUI stack; tests keep the linked stage.
int run_launcher(const std::vector<std::string>& arguments, const StartupOptions& options,
                 WindowStage window_stage = run_window_stage);

// Writes "Error: " and the description to standard error; returns the failure status.
int fail(const std::string& description);

}  // namespace zorvan::launcher
