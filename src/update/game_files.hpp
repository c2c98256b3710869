#pragma once
// Proves that a package holds exactly the listed game files, with the listed digests.
#include <expected>
#include <filesystem>
#include <string>

#include "update/manifest.hpp"
#include "update/sentences.hpp"

namespace zorvan::update {

// EXTRACT when the file cannot be opened, VERIFY for everything else; `reason` gets the cause.
std::expected<void, Sentence> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                                                std::string* reason = nullptr);

}  // namespace zorvan::update
