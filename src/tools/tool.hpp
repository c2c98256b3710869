#pragma once
// Shared pieces of zorvan-release: exit statuses, the small option parser, file helpers and keys.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/hex.hpp"

namespace zorvan::tools {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REJECTED = 1;
inline constexpr int EXIT_USAGE = 2;  // also every I/O error

// The platform a release is for: the files its folder must hold, and where it goes on the origin.
struct TargetPlatform {
    const char* name;           // "windows" or "linux", as --platform takes it
    const char* launcher;       // the launcher file the installation record names
    const char* updater;        // the updater program of a portable installation
    const char* window_module;  // the launcher's window, beside it; nullptr where it is linked in
    const char* updates_path;   // the release folder under the output folder and on the origin
};

// --platform's value, else the platform this tool runs on. A usage error for any other name.
const TargetPlatform& target_platform(const std::optional<std::string>& name);

// Thrown by commands; main prints the message and exits with the status.
struct ToolError : std::runtime_error {
    int status;
    ToolError(int status_code, const std::string& message)
        : std::runtime_error(message), status(status_code) {}
};

[[noreturn]] inline void usage_error(const std::string& message) {
    throw ToolError(EXIT_USAGE, message);
}
[[noreturn]] inline void io_error(const std::string& message) {
    throw ToolError(EXIT_USAGE, message);
}
[[noreturn]] inline void rejected(const std::string& message) {
    throw ToolError(EXIT_REJECTED, message);
}

// "--name value" options, "--flag" switches and positional arguments of one command.
struct Arguments {
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> repeated;  // options that may come several times
    std::set<std::string> flags;
    std::vector<std::string> positional;
    bool help = false;

    std::optional<std::string> get(const std::string& name) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> all(const std::string& name) const;
    std::string require(const std::string& name) const;
    // The option's UTF-8 text as a path (wide on Windows).
    std::filesystem::path require_path(const std::string& name) const;
    bool has(const std::string& flag) const { return flags.contains(flag); }
};

// Options not in `valued`, `switches` or `repeatable` are usage errors (the message lists the options
// the command takes), as is an option of `valued` given twice.
Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& valued,
                          const std::set<std::string>& switches = {},
                          const std::set<std::string>& repeatable = {});

std::string read_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// A scratch file, removed (when it exists) as this goes out of scope, on errors too.
class ScratchFile {
public:
    explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// ".NAME.TAG-PID" beside `file`: on its file system, so it can be renamed into place.
std::filesystem::path scratch_path_beside(const std::filesystem::path& file, std::string_view tag);

// A stop by the user (Ctrl+C, SIGINT, SIGTERM) removes every path handed to remove_on_stop and
// ends the tool with EXIT_USAGE. watch_for_stops() runs first, before any thread starts; without
// it a stop ends the tool as the system does.
void watch_for_stops();
// True once a stop came: long writes end early, so their files are closed (Windows removes no open
// file) while the watcher removes them.
bool stop_requested();
void remove_on_stop(const std::filesystem::path& path);
void keep_on_stop(const std::filesystem::path& path);

// Held while files are moved into place: a stop then waits until the last one is in.
class StopDeferral {
public:
    StopDeferral();
    ~StopDeferral();
    StopDeferral(const StopDeferral&) = delete;
    StopDeferral& operator=(const StopDeferral&) = delete;
};

// A folder for a run's half-written files: a leftover of a run that was killed is removed first,
// and the folder goes when this goes out of scope or the run is stopped.
class StagingFolder {
public:
    explicit StagingFolder(std::filesystem::path path);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Where pack and portable keep what they write until all of it is complete.
inline constexpr std::string_view STAGING_FOLDER_NAME = ".zorvan-release-tmp";

// Exactly 64 hex digits (either case); nullopt otherwise.
std::optional<std::array<unsigned char, 32>> parse_hex32(std::string_view text);

// The signing side of a release key, wiped when it goes out of scope.
class SecretKey {
public:
    explicit SecretKey(const std::array<unsigned char, 32>& seed);
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    const std::array<unsigned char, 32>& public_key() const { return public_; }
    std::string public_key_hex() const { return framework::to_hex(public_); }
    std::array<unsigned char, 64> sign(std::string_view message) const;

private:
    std::array<unsigned char, 32> public_{};
    std::array<unsigned char, 64> secret_{};
};

// Reads the seed file (64 hex digits and an optional line feed); never echoes its content.
SecretKey load_secret_key(const std::filesystem::path& file);

int command_keygen(const std::vector<std::string>& args);
int command_public_key(const std::vector<std::string>& args);
int command_pack(const std::vector<std::string>& args);
int command_portable(const std::vector<std::string>& args);
int command_verify_signature(const std::vector<std::string>& args);
int command_verify_manifest(const std::vector<std::string>& args);
int command_check_package(const std::vector<std::string>& args);
int command_serve(const std::vector<std::string>& args);
int command_sign(const std::vector<std::string>& args);
int command_list(const std::vector<std::string>& args);

}  // namespace zorvan::tools
