#include "update/pipeline.hpp"

namespace zorvan::update {

PipelineResult run_update_pipeline(const LauncherContext&, MessageSender) { return std::unexpected(REACH); }

}  // namespace zorvan::update
