#pragma once
// Extracting a package into a fresh staging folder through the framework's package reader, so the
// updater accepts exactly what the launcher's game-file check accepted.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/installation.hpp"
#include "framework/package.hpp"

namespace zorvan::updater {

struct ExtractOptions {
    framework::PackageOptions package;
    std::function<void(std::string_view)> checkpoint;  // test builds only: a named point to stop at
};

struct ExtractFailure {
    std::string reason;
    bool out_of_space = false;  // the volume filled up
};

// Creates `staging` (which must not exist), writes every entry with its Unix permissions (owner read
// and write always added), syncs files and folders. Returns the package's record, which the reader
// has checked against `options.package`. On failure `staging` may hold a partial tree.
std::expected<framework::InstallationRecord, ExtractFailure> extract_package(
    const std::filesystem::path& package, const std::filesystem::path& staging,
    const ExtractOptions& options = {});

}  // namespace zorvan::updater
