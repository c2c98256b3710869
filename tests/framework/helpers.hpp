#pragma once
// Helpers of the framework and updater tests over the shared test support: reads of files that may
// be moving, tree hashes of folders that may be missing, records.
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
using test::wait_for_file;
using test::write_file;
using test::write_zip;
using test::ZipEntry;

// Empty when it cannot be read: the crash test reads files the updater is moving.
std::string read_file_or_empty(const fs::path& file);

// test::hash_tree, or empty when `dir` is missing.
std::string tree_hash(const fs::path& dir);

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end (bounded, no shell); its exit status, 128 + signal, or -1.
inline int run(const std::vector<std::string>& argv, const Environment& extra = {}) {
    return test::run_program(argv, {}, std::chrono::seconds(120), extra);
}

// The record file's text.
std::string record_json(std::string_view id, std::string_view version, std::string_view launcher);

}  // namespace zorvan::framework_test
