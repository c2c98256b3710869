#pragma once
// Signed test releases: game files, their package, the manifest and its signature.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zorvan::test {

namespace fs = std::filesystem;

std::string release_public_key_hex();  // tests/fixtures/release.pub, without the line break
// 64-byte detached signature with the fixture seed.
std::string sign_release(std::string_view message);

// A release: game files, their package, the manifest and its signature.
struct Release {
    std::string version;
    std::string file_name;
    std::string package;  // bytes of the .nupkg
    std::string manifest;
    std::string signature;
};
// Game files default to install.json (id ZorvanTest, `version`, launcher Zorvan), ZorvanGame.exe
// (the game script), a placeholder Zorvan and data/level1.txt. In packages, ZorvanGame.exe and Zorvan are
// marked executable.
std::map<std::string, std::string> default_game_files(std::string_view version);
std::string manifest_json(std::string_view version, const std::string& file_name, const std::string& package,
                          const std::map<std::string, std::string>& files);
Release make_release(std::string_view version, const std::map<std::string, std::string>& files);

// Puts `bytes` in place of the published `name` in `folder` (a release folder) and signs the manifest
// of `version` again with that asset's new size and SHA-256.
void replace_signed_asset(const fs::path& folder, std::string_view version, const std::string& name,
                          const std::string& bytes);
Release make_release(std::string_view version);

}  // namespace zorvan::test
