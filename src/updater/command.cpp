/*
 * Turns the argument list into one alternative of the Command variant, or into a message saying
 * what is wrong. parse_command_line picks the command by the first argument and hands the others
 * to a Flags object, which sorts them into flags with values, plain switches and the arguments
 * after --. The fields of the command are then filled from that object. The first check that fails
 * supplies the message, so a command line with two mistakes reports one of them. Whether the paths
 * or the process exist is not checked here.
 */
#include "updater/command.hpp"

#include <algorithm>

namespace zorvan::updater {

// main prints this to standard output for help and right after the error line for a bad command
// line. It adds no newline of its own, so the text has to end with one.
const char* const USAGE =
    "usage: updater apply --package P [--waitPid N] [--silent] [--norestart] --root R --packageDir D [-- "
    "ARGS...]\n"
    "       updater recover --root R [--waitPid N] [--silent] [--restart [-- ARGS...]]\n"
    "       updater --help\n"
    "apply waits until process N has ended, replaces R/game with the package P, removes the other\n"
    "packages in D and, unless --norestart, starts the package's launcher with ARGS.\n"
    "recover waits until process N has ended, completes or rolls back an interrupted apply, removes\n"
    "its leftovers and, with --restart, then starts the installed launcher with ARGS.\n";

namespace {

// Accepts decimal digits alone, so "+5", "-5" and " 5" are refused, while "0042" gives 42. At most
// 18 digits are taken: the largest such number, 999999999999999999, still fits a signed 64-bit
// integer. Zero passes the digit check and is refused at the end.
std::optional<platform::ProcessId> parse_pid(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    platform::ProcessId value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return std::nullopt;
    return value;
}

// Flags and their values: each flag at most once, a value is the next argument as it is.
class Flags {
public:
    explicit Flags(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    // Stops at the first error and then leaves the flags read so far in seen_, so the caller must
    // not use the object after a failure.
    std::expected<void, std::string> read(const std::vector<std::string>& with_value,
                                          const std::vector<std::string>& without_value, bool allow_rest) {
        for (std::size_t i = 0; i < arguments_.size(); ++i) {
            const std::string& flag = arguments_[i];
            if (flag == "--" && allow_rest) {
                // The + 1 skips the -- itself. Everything behind it is taken unread, so a second
                // -- or something like --root there is passed on as an ordinary argument.
                rest_.assign(arguments_.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments_.end());
                return {};
            }
            bool takes_value = std::ranges::find(with_value, flag) != with_value.end();
            if (!takes_value && std::ranges::find(without_value, flag) == without_value.end()) {
                return std::unexpected("unknown argument: " + flag);
            }
            if (std::ranges::any_of(seen_, [&](const auto& entry) { return entry.first == flag; })) {
                return std::unexpected("given twice: " + flag);
            }
            if (!takes_value) {
                // The empty string marks a switch as present. It cannot be mistaken for a value,
                // because an empty value is refused below.
                seen_.emplace_back(flag, "");
                continue;
            }
            // Only a missing or empty value is refused. One that looks like a flag is taken, so
            // "--root --silent" sets the root to "--silent" and leaves the switch unset.
            if (i + 1 >= arguments_.size() || arguments_[i + 1].empty()) {
                return std::unexpected(flag + " needs a value");
            }
            seen_.emplace_back(flag, arguments_[++i]);
        }
        return {};
    }

    // nullopt means the flag was not given; a switch that was given yields an engaged optional
    // holding "", which is what has() relies on.
    std::optional<std::string> value(std::string_view flag) const {
        for (const auto& [name, value] : seen_) {
            if (name == flag) return value;
        }
        return std::nullopt;
    }
    bool has(std::string_view flag) const { return value(flag).has_value(); }
    const std::vector<std::string>& rest() const { return rest_; }

private:
    std::vector<std::string> arguments_;
    std::vector<std::pair<std::string, std::string>> seen_;
    std::vector<std::string> rest_;
};

// The optional --waitPid: nullopt when absent, an error for anything but a positive decimal id.
std::expected<std::optional<platform::ProcessId>, std::string> wait_pid_of(const Flags& flags) {
    const auto text = flags.value("--waitPid");
    if (!text) return std::nullopt;
    auto pid = parse_pid(*text);
    if (!pid) return std::unexpected("--waitPid needs a positive decimal process id, not " + *text);
    return pid;
}

}  // namespace

std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::unexpected("no command given");
    const std::string& command = arguments[0];
    if (command == "--help" || command == "-h" || command == "help") {
        if (arguments.size() != 1) return std::unexpected("--help takes no further arguments");
        return HelpCommand{};
    }
    Flags flags(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (command == "recover") {
        if (auto read = flags.read({"--root", "--waitPid"}, {"--silent", "--restart"}, true); !read)
            return std::unexpected(read.error());
        if (!flags.has("--root")) return std::unexpected("recover needs --root");
        RecoverCommand recover;
        // Dereferencing the optional is valid only because has("--root") was checked above.
        recover.root = platform::path_from_utf8(*flags.value("--root"));
        auto pid = wait_pid_of(flags);
        if (!pid) return std::unexpected(pid.error());
        recover.wait_pid = *pid;
        recover.silent = flags.has("--silent");
        recover.restart = flags.has("--restart");
        recover.restart_arguments = flags.rest();
        // A bare -- with nothing after it leaves the rest empty and passes even without --restart.
        if (!recover.restart && !recover.restart_arguments.empty())
            return std::unexpected("arguments after -- need --restart");
        return recover;
    }
    if (command != "apply") return std::unexpected("unknown command: " + command);
    if (auto read = flags.read({"--package", "--waitPid", "--root", "--packageDir"},
                               {"--silent", "--norestart"}, true);
        !read) {
        return std::unexpected(read.error());
    }
    ApplyCommand apply;
    // Checked in this order, so with several flags missing the message names the first of them.
    for (const char* required : {"--package", "--root", "--packageDir"}) {
        if (!flags.has(required)) return std::unexpected(std::string("apply needs ") + required);
    }
    apply.package = platform::path_from_utf8(*flags.value("--package"));
    apply.root = platform::path_from_utf8(*flags.value("--root"));
    apply.packages_folder = platform::path_from_utf8(*flags.value("--packageDir"));
    auto pid = wait_pid_of(flags);
    if (!pid) return std::unexpected(pid.error());
    apply.wait_pid = *pid;
    apply.silent = flags.has("--silent");
    apply.restart = !flags.has("--norestart");
    apply.restart_arguments = flags.rest();
    return apply;
}

}  // namespace zorvan::updater
