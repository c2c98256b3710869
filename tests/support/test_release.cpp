/*
 * Assembles signed releases in memory from a map of file names to contents. make_release zips the
 * files, describes the package in a manifest and signs that manifest's exact text, so each step
 * depends on the bytes of the one before. replace_signed_asset repeats the last two steps on a
 * release already written to a folder. The signing seed and public key come from the fixtures
 * folder.
 */
#include "test_release.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "files.hpp"
#include "test_installation.hpp"
#include "zip_writer.hpp"

namespace zorvan::test {

// Cuts at the first CR or LF, so fixtures with either kind of line ending give the same text.
static std::string first_line(std::string text) {
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::string release_public_key_hex() {
    return first_line(read_file(fixtures_dir() / "release.pub"));
}

std::string sign_release(std::string_view message) {
    // Must come before other libsodium calls. It returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    std::string seed_hex = first_line(read_file(fixtures_dir() / "release.secret"));
    unsigned char seed[crypto_sign_SEEDBYTES];
    size_t seed_length = 0;
    // With no ignored characters given, a line break in the hex would be rejected, hence
    // first_line above. The length check catches a seed that is valid hex but too short: 32 bytes
    // need 64 digits.
    if (sodium_hex2bin(seed, sizeof seed, seed_hex.data(), seed_hex.size(), nullptr, &seed_length, nullptr) !=
            0 ||
        seed_length != sizeof seed)
        throw std::runtime_error("bad release.secret");
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    sodium_memzero(seed, sizeof seed);
    // The signature is raw bytes and may contain zeros, so its length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

std::map<std::string, std::string> default_game_files(std::string_view version) {
    return {
        {"install.json", install_record("ZorvanTest", version)},
        {"ZorvanGame.exe", game_script(version)},
        {"Zorvan", "#!/bin/sh\n"},  // the record's launcher; tests that start it put the built one here
        {"data/level1.txt", "level one of " + std::string(version) + "\n"},
    };
}

std::string manifest_json(std::string_view version, const std::string& file_name, const std::string& package,
                          const std::map<std::string, std::string>& files) {
    // Starts as an object so that an empty file map gives {} and not null.
    nlohmann::json digests = nlohmann::json::object();
    for (const auto& [name, content] : files) digests[name] = sha256_hex(content);
    nlohmann::json asset{{"PackageId", "ZorvanTest"}, {"Version", version},  {"Type", "Full"},
                         {"FileName", file_name},     {"SHA1", ""},          {"SHA256", sha256_hex(package)},
                         {"Size", package.size()},    {"NotesMarkdown", ""}, {"NotesHtml", ""}};
    nlohmann::json manifest{
        {"version", version}, {"feed", {{"Assets", nlohmann::json::array({asset})}}}, {"files", digests}};
    // The signature covers these exact bytes, indentation and final newline included; reformatting
    // the text afterwards would invalidate it.
    return manifest.dump(2) + "\n";
}

Release make_release(std::string_view version, const std::map<std::string, std::string>& files) {
    Release release;
    release.version = version;
    release.file_name = "ZorvanTest-" + std::string(version) + "-full.nupkg";
    // write_zip works on a path, so the package passes through a folder that must live until it
    // has been read back.
    TempDir scratch;
    std::vector<ZipEntry> entries;
    for (const auto& [name, content] : files) {
        bool executable = name == "ZorvanGame.exe" || name == "Zorvan";
        // 0100755 joins the regular-file type 0100000 with mode 0755.
        entries.push_back({.name = name, .content = content, .unix_mode = executable ? 0100755u : 0100644u});
    }
    write_zip(scratch.path() / "package.zip", entries);
    release.package = read_file(scratch.path() / "package.zip");
    // The manifest holds the package's digest and size, so the package must be final here, and the
    // manifest final before it is signed.
    release.manifest = manifest_json(version, release.file_name, release.package, files);
    release.signature = sign_release(release.manifest);
    return release;
}

Release make_release(std::string_view version) {
    return make_release(version, default_game_files(version));
}

void replace_signed_asset(const fs::path& folder, std::string_view version, const std::string& name,
                          const std::string& bytes) {
    write_file(folder / name, bytes);
    const fs::path manifest_file = folder / (std::string(version) + ".json");
    nlohmann::json manifest = nlohmann::json::parse(read_file(manifest_file));
    // Taken by reference, so the edits reach `manifest`. Only the matching asset changes; the
    // "files" digests stay as they were. If no asset has this name, the manifest is still
    // rewritten and signed.
    for (auto& asset : manifest["feed"]["Assets"]) {
        if (asset["FileName"] != name) continue;
        asset["SHA256"] = sha256_hex(bytes);
        asset["Size"] = bytes.size();
    }
    // The same string is written and signed, so file and signature agree byte for byte.
    const std::string text = manifest.dump(2) + "\n";
    write_file(manifest_file, text);
    write_file(folder / (std::string(version) + ".json.sig"), sign_release(text));
}

}  // namespace zorvan::test
