#pragma once
// Helpers of the framework and updater tests: temporary folders, files, tree hashes, child processes
// and ZIP archives with the details `zip` cannot set.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan::framework_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& file, std::string_view content, bool executable = false);
std::string read_file(const fs::path& file);

// SHA-256 over the sorted tree: each entry's relative name, kind, permission bits and content (or
// link target). Empty when `dir` is missing.
std::string tree_hash(const fs::path& dir);

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts a program directly (no shell) with the test's environment plus `extra`.
pid_t spawn(const std::vector<std::string>& argv, const Environment& extra = {});
// Waits for a child started by spawn; its exit status, or 128 + signal when killed.
int wait_child(pid_t pid);
int run(const std::vector<std::string>& argv, const Environment& extra = {});
// Runs a shell command line (for the `zip` tool in a folder); its exit status.
int shell(const std::string& command);

// One entry of an archive written with libzip.
struct ZipEntry {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> unix_mode;  // full st_mode (type and permissions)
    bool directory = false;
    std::int32_t method = 8;  // ZIP_CM_DEFLATE; 0 stored, 12 bzip2
    bool encrypt = false;     // AES-256 with a fixed password
};
void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries);

// The record file's text.
std::string record_json(std::string_view id, std::string_view version, std::string_view launcher);

}  // namespace zorvan::framework_test
