#pragma once
// Helpers of the framework and updater tests: exact file modes, tree hashes and ZIP archives with the
// details `zip` cannot set; the rest comes from the shared test support.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace zorvan::framework_test {

namespace fs = std::filesystem;

using test::ChildProcess;
using test::TempDir;

// Empty when it cannot be read: the crash test reads files the updater is moving.
std::string read_file(const fs::path& file);

// Sets the mode to exactly 0755 or 0644, also when the file was there already.
void write_file(const fs::path& file, std::string_view content, bool executable = false);

// test::hash_tree, or empty when `dir` is missing.
std::string tree_hash(const fs::path& dir);

// Until the file exists and is not empty (its writer may not be done when it only exists).
inline bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::wait_for_file(file, limit);
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end (bounded, no shell); its exit status, 128 + signal, or -1.
inline int run(const std::vector<std::string>& argv, const Environment& extra = {}) {
    return test::run_program(argv, {}, std::chrono::seconds(120), extra);
}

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
