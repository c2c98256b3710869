#pragma once
// Files and folders of the tests: fixtures, whole-file reads and writes, temporary folders, digests.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zorvan::test {

namespace fs = std::filesystem;

// tests/fixtures
fs::path fixtures_dir();
std::string read_file(const fs::path& file);
// Mode 0755 when `executable`, else 0644.
void write_file(const fs::path& file, std::string_view content, bool executable = false);

// A fresh folder, removed with everything in it on destruction.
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

// Hex SHA-256 of everything under `dir` (names, kinds, modes, contents, link targets).
std::string hash_tree(const fs::path& dir);

std::string sha256_hex(std::string_view data);
std::string sha256_file_hex(const fs::path& file);
// Every regular file under `dir` by its "/"-separated relative name, with its hex SHA-256.
std::map<std::string, std::string> file_digests(const fs::path& dir);

// Polls until `file` exists and is non-empty, up to `limit`.
bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zorvan::test
