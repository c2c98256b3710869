#pragma once
// Extracting a package into a fresh staging folder, refusing anything that could write outside it or
// that is not a plain stored/deflated file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "framework/installation.hpp"

namespace zorvan::updater {

struct ExtractOptions {
    std::chrono::milliseconds pause_per_entry{0};  // test builds slow extraction down to kill it midway
};

// Creates `staging` (which must not exist), writes every entry with its Unix permissions (owner read
// and write always added), syncs files and folders, and checks the package's installation record and
// that its launcher is a file. Returns the record. On failure `staging` may hold a partial tree.
std::expected<framework::InstallationRecord, std::string> extract_package(
    const std::filesystem::path& package, const std::filesystem::path& staging,
    const ExtractOptions& options = {});

// Where an entry goes, relative to the staging folder: "." components dropped, ".." resolved, empty
// components skipped. Fails for names that are unsafe, have a root or drive prefix or hold a backslash.
std::expected<std::filesystem::path, std::string> entry_destination(std::string_view name);

}  // namespace zorvan::updater
