#pragma once
// One update attempt: locate and check the installation, ask the server, then start the game,
// refuse, or carry an update through to the hand-over. Runs on the update worker thread.
#include "update/context.hpp"
#include "update/failure.hpp"
#include "update/worker_message.hpp"

namespace zorvan::update {

using PipelineResult = Result<void>;

// On failure, the sentence for the player and the technical cause for tests and tools.
PipelineResult run_update_pipeline(const LauncherContext& context, MessageSender messages);

}  // namespace zorvan::update
