#pragma once
// Proves that a package holds exactly the listed game files, with the listed digests, through the
// framework's package reader, so the updater can never refuse what passes here.
#include <filesystem>

#include "framework/semver.hpp"
#include "update/failure.hpp"
#include "update/manifest.hpp"

namespace zorvan::update {

// EXTRACT when the file cannot be opened, VERIFY for everything else. The package's record must
// name APP_ID.
Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected);

// The same, and the record's version must equal `version`, so a package cannot install another.
Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                               const framework::SemVer& version);

}  // namespace zorvan::update
