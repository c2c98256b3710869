#pragma once
// The updater's two jobs, each returning the process's exit status.
#include <chrono>
#include <functional>
#include <string_view>

#include "updater/command.hpp"
#include "updater/extract.hpp"

namespace zorvan::updater {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// How long the updater waits for the launcher to end before it gives up.
inline constexpr std::chrono::minutes WAIT_LIMIT{10};

struct UpdaterSettings {
    bool use_journal = false;                          // skip the atomic exchange
    std::function<void(std::string_view)> checkpoint;  // test builds only: a named point to stop at
};

int run_apply(const ApplyCommand& command, const UpdaterSettings& settings);
int run_recover(const RecoverCommand& command, const UpdaterSettings& settings);

}  // namespace zorvan::updater
