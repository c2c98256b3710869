#pragma once
// Process start-up: the framework's hook, the first update worker, the first-message wait, and the
// window. Main thread, except the worker thread body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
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
    // Called after every painted frame; lets tests see what the window shows.
    std::function<void(const LauncherApp&)> on_frame;
};

// The whole start-up sequence and the window's life; returns the exit status. Failures are written
// to standard error as "Error: " and a description.
int run_launcher(const std::vector<std::string>& arguments, const StartupOptions& options);

}  // namespace zorvan::launcher
