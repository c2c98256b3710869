#pragma once
// The updater's command line:
//   updater apply --package P [--waitPid N] [--silent] [--norestart] --root R --packageDir D [-- ARGS...]
//   updater recover --root R [--waitPid N] [--silent] [--restart [-- ARGS...]]
//                                            (completes or rolls back an interrupted run, applies nothing)
//   updater --help
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.hpp"

namespace zorvan::updater {

struct ApplyCommand {
    std::filesystem::path package;
    std::optional<platform::ProcessId> wait_pid;
    bool silent = false;
    bool restart = true;
    std::filesystem::path root;
    std::filesystem::path packages_folder;
    std::vector<std::string> restart_arguments;
};

struct RecoverCommand {
    std::filesystem::path root;
    std::optional<platform::ProcessId> wait_pid;
    bool silent = false;
    bool restart = false;  // a launcher that handed its recovery over is started again afterwards
    std::vector<std::string> restart_arguments;
};

struct HelpCommand {};

using Command = std::variant<HelpCommand, ApplyCommand, RecoverCommand>;

extern const char* const USAGE;

// The text says what is wrong with the command line.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace zorvan::updater
