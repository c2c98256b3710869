#pragma once
// The updater's two jobs, each returning the process's exit status.
#include <chrono>

#include "updater/command.hpp"
#include "updater/extract.hpp"
#include "updater/swap.hpp"

namespace zorvan::updater {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// How long the updater waits for the launcher to end before it gives up.
inline constexpr std::chrono::minutes WAIT_LIMIT{10};

struct UpdaterSettings {
    ExtractOptions extract;
    SwapOptions swap;
};

int run_apply(const ApplyCommand& command, const UpdaterSettings& settings);
int run_recover(const RecoverCommand& command);

}  // namespace zorvan::updater
