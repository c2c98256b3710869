#pragma once
// The signed release manifest: release key, strict signature check, feed and file list.
#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/source.hpp"
#include "update/failure.hpp"

namespace zorvan::update {

using ReleaseAsset = framework::Asset;
using ReleaseFeed = std::vector<ReleaseAsset>;
// Entry name -> lowercase hex SHA-256, ordered by the bytes of the name.
using ExpectedFiles = std::map<std::string, std::string>;

struct ReleaseKey {
    std::array<unsigned char, 32> bytes{};
};

struct VerifiedManifest {
    ReleaseFeed assets;
    ExpectedFiles files;
};

// Thrown when the built-in release key is malformed: a build fault, not ordinary input. The worker
// thread ends on it without sending its last message.
struct ReleaseKeyFault {
    const char* what() const noexcept { return "Invalid release key"; }
};

// Reads the first 64 characters of `key_text`; throws ReleaseKeyFault when they
// are not hex digits or not a valid point encoding.
ReleaseKey decode_release_key(std::string_view key_text);

// Signature first, then the document rules.
Result<VerifiedManifest> verify_release_manifest(std::string_view manifest, std::string_view signature,
                                                 const ReleaseKey& key, std::string_view version);

// The rules after the signature: JSON, version, feed, files, acceptance.
Result<VerifiedManifest> read_release_manifest(std::string_view manifest, std::string_view version);

std::expected<ReleaseFeed, std::string> parse_release_feed(const nlohmann::json& feed);
std::expected<ReleaseAsset, std::string> parse_release_asset(const nlohmann::json& asset);
bool asset_is_acceptable(const ReleaseAsset& asset);

// Strict Ed25519 (RFC 8032 with the strict rules) over the exact bytes.
bool verify_signature(std::string_view message, std::string_view signature, const ReleaseKey& key);

}  // namespace zorvan::update
