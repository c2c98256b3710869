#pragma once
// The updater's argument list and its Windows command-line text.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/manager.hpp"

namespace zorvan::framework {

// apply --package P [--waitPid N] [--silent] [--norestart] --root R --packageDir D [-- ARGS...]
std::vector<std::string> build_updater_arguments(const std::filesystem::path& package,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& packages_folder,
                                                 const ApplyRequest& request);

// One argument in the Windows convention (quoted when empty or holding a space or tab).
// Fails for an argument holding NUL.
std::expected<std::string, std::string> quote_windows_argument(std::string_view argument);

// "program" then each argument after one space.
std::expected<std::string, std::string> build_command_line(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);

}  // namespace zorvan::framework
