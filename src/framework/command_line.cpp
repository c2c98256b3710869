/*
 * Turns an ApplyRequest and three paths into the updater's arguments, kept as separate strings
 * with no quoting applied.
 */
#include "framework/command_line.hpp"

#include "platform/platform.hpp"

namespace zorvan::framework {

std::vector<std::string> build_updater_arguments(const std::filesystem::path& package,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& packages_folder,
                                                 const ApplyRequest& request) {
    std::vector<std::string> arguments = {"apply", "--package", platform::to_utf8(package)};
    if (request.wait_pid) {
        arguments.push_back("--waitPid");
        arguments.push_back(std::to_string(*request.wait_pid));
    }
    if (request.silent) arguments.push_back("--silent");
    // Restarting is the default, so only its absence is spelled out.
    if (!request.restart) arguments.push_back("--norestart");
    arguments.insert(arguments.end(),
                     {"--root", platform::to_utf8(root), "--packageDir", platform::to_utf8(packages_folder)});
    if (!request.restart_arguments.empty()) {
        // Comes last, so that a restart argument that looks like an updater option, such as
        // --silent, stands behind the marker.
        arguments.push_back("--");
        arguments.insert(arguments.end(), request.restart_arguments.begin(), request.restart_arguments.end());
    }
    return arguments;
}

}  // namespace zorvan::framework
