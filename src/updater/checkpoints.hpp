#pragma once
// Named stopping points, compiled only into the updater_checkpoints test program: the kill test
// stops a run at each point in turn and then checks what the player finds.
#include "updater/apply.hpp"

namespace zorvan::updater {

// From the environment: ZORVAN_CHECKPOINT_TRACE (a file that gets one line per point reached),
// ZORVAN_CHECKPOINT_STOP (the process kills itself on reaching the N-th point) and
// ZORVAN_CHECKPOINT_JOURNAL=1 (replace through the journal even where an exchange is possible).
UpdaterSettings checkpoint_settings();

}  // namespace zorvan::updater
