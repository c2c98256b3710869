#pragma once
// Proves that a package holds exactly the listed game files, with the listed digests, through the
// framework's package reader, so the updater can never refuse what passes here.
#include <expected>
#include <filesystem>
#include <string>

#include "framework/semver.hpp"
#include "update/manifest.hpp"
#include "update/sentences.hpp"

namespace zorvan::update {

// EXTRACT when the file cannot be opened, VERIFY for everything else; `reason` gets the cause.
// The package's record must name APP_ID.
std::expected<void, Sentence> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                                                std::string* reason = nullptr);

// The same, and the record's version must equal `version`, so a package cannot install another.
std::expected<void, Sentence> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                                                const framework::SemVer& version,
                                                std::string* reason = nullptr);

}  // namespace zorvan::update
