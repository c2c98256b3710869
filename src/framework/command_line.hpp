#pragma once
// The updater's argument list and its Windows command-line text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace zorvan::framework {

struct ApplyRequest {
    bool silent = true;
    std::optional<platform::ProcessId> wait_pid;
    bool restart = true;
    std::vector<std::string> restart_arguments;
};

// apply --package P [--waitPid N] [--silent] [--norestart] --root R --packageDir D [-- ARGS...]
std::vector<std::string> build_updater_arguments(const std::filesystem::path& package,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& packages_folder,
                                                 const ApplyRequest& request);

// The Windows command-line text lives with process creation, which needs it too.
using platform::build_command_line;
using platform::quote_windows_argument;

}  // namespace zorvan::framework
