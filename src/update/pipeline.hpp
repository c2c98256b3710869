#pragma once
// One update attempt: locate and check the installation, ask the server, then start the game,
// refuse, or carry an update through to the hand-over. Runs on the update worker thread.
#include <expected>
#include <string>

#include "update/context.hpp"
#include "update/sentences.hpp"
#include "update/worker_message.hpp"

namespace zorvan::update {

using PipelineResult = std::expected<void, Sentence>;

PipelineResult run_update_pipeline(const LauncherContext& context, MessageSender messages);
// The same; `reason` (optional) receives the technical cause of a failure, for tests and tools.
PipelineResult run_update_pipeline(const LauncherContext& context, MessageSender messages, std::string* reason);

}  // namespace zorvan::update
