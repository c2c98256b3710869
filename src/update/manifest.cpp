/*
 * Turns downloaded manifest bytes into the feed and file list the pipeline acts on. The signature
 * is checked over the raw bytes, then the same bytes are parsed and the version, feed, file list
 * and assets are checked in that order. The first failure ends the work, so a caller gets a
 * complete VerifiedManifest or a Failure. NOT_YET marks a document that is no object or names
 * another version; the other refusals are VERIFY.
 */
#include "update/manifest.hpp"

#include <sodium.h>

#include "framework/hex.hpp"
#include "framework/installation.hpp"
#include "update/constants.hpp"
#include "update/json.hpp"

namespace zorvan::update {

namespace {

using framework::PACKAGE_SUFFIX;

// sodium_init returns 1 when the library is already set up, so only a negative result counts as
// failure. Calling it before each use spares callers an initialisation step.
void ensure_sodium() {
    // Idempotent and thread-safe; only fails when the library cannot initialise at all.
    if (sodium_init() < 0) throw ReleaseKeyFault{};
}

// The set has no slash, backslash or colon, so an accepted file name cannot add a folder or drive
// when the pipeline appends it to the packages folder. Bytes of non-ASCII UTF-8 fail too.
bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

ReleaseKey decode_release_key(std::string_view key_text) {
    // Text after the 64th character is ignored, so a trailing newline does no harm, while 63
    // characters throw.
    if (key_text.size() < 64) throw ReleaseKeyFault{};
    ReleaseKey key;
    if (!framework::from_hex(key_text.substr(0, 64), key.bytes)) throw ReleaseKeyFault{};
    ensure_sodium();
    // Canonical encoding of a point in the prime-order subgroup (small-order points refused).
    if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1) throw ReleaseKeyFault{};
    return key;
}

bool verify_signature(std::string_view message, std::string_view signature, const ReleaseKey& key) {
    // The libsodium call takes no signature length and reads 64 bytes, so a shorter view must be
    // stopped here.
    if (signature.size() != crypto_sign_BYTES) return false;
    ensure_sodium();
    // Strict: S < l, R and A not of small order, canonical A, R compared byte for byte.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.bytes.data()) == 0;
}

std::expected<ReleaseAsset, std::string> parse_release_asset(const nlohmann::json& asset) {
    if (!asset.is_object()) return std::unexpected("asset is not an object");
    ReleaseAsset out;
    // An absent member leaves the field as it was and counts as success; a present one must be a
    // string, so {} passes while {"Version": null} is refused.
    auto text = [&](const char* name, std::string& field) -> bool {
        auto member = asset.find(name);
        if (member == asset.end()) return true;
        if (!member->is_string()) return false;
        field = member->get<std::string>();
        return true;
    };
    auto bad = [](const char* name) { return std::unexpected(std::string("asset member ") + name + " has the wrong type"); };
    if (!text("PackageId", out.package_id)) return bad("PackageId");
    if (!text("Version", out.version)) return bad("Version");
    if (!text("Type", out.type)) return bad("Type");
    if (!text("FileName", out.file_name)) return bad("FileName");
    if (!text("SHA1", out.sha1)) return bad("SHA1");
    if (!text("SHA256", out.sha256)) return bad("SHA256");
    if (auto size = asset.find("Size"); size != asset.end()) {
        // Fractions, exponents, negatives and values past 64 bits all arrive as other number types.
        if (!size->is_number_unsigned()) return bad("Size");
        out.size = size->get<std::uint64_t>();
    }
    if (!text("NotesMarkdown", out.notes_markdown)) return bad("NotesMarkdown");
    if (!text("NotesHtml", out.notes_html)) return bad("NotesHtml");
    return out;
}

std::expected<ReleaseFeed, std::string> parse_release_feed(const nlohmann::json& feed) {
    if (!feed.is_object()) return std::unexpected("feed is not an object");
    auto assets = feed.find("Assets");
    // A feed object without "Assets" is a valid empty feed, unlike a feed that is itself missing
    // or null.
    if (assets == feed.end()) return ReleaseFeed{};
    if (!assets->is_array()) return std::unexpected("\"Assets\" is not an array");
    ReleaseFeed out;
    out.reserve(assets->size());
    for (const auto& element : *assets) {
        auto asset = parse_release_asset(element);
        if (!asset) return std::unexpected(asset.error());
        out.push_back(std::move(*asset));
    }
    return out;
}

bool asset_is_acceptable(const ReleaseAsset& asset) {
    if (asset.package_id != APP_ID) return false;
    if (asset.size == 0) return false;
    if (asset.sha256.size() != 64) return false;
    const std::string& name = asset.file_name;
    if (name.size() < PACKAGE_SUFFIX.size() || !name.ends_with(PACKAGE_SUFFIX)) return false;
    for (char c : name) {
        if (!is_name_byte(c)) return false;
    }
    return true;
}

Result<VerifiedManifest> read_release_manifest(std::string_view manifest, std::string_view version) {
    auto document = parse_strict_json(manifest, VERIFY);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->is_object()) return fail(NOT_YET, "manifest is not an object");
    // Stops a correctly signed manifest of a different release. The type test must precede
    // get_ref, which throws on a non-string, and the match is exact: for "1.2.0", "v1.2.0" is
    // refused.
    auto named = document->find("version");
    if (named == document->end() || !named->is_string() || named->get_ref<const std::string&>() != version)
        return fail(NOT_YET, "manifest names another version");

    auto feed_member = document->find("feed");
    // A missing feed is passed on as JSON null, which parse_release_feed refuses as not an object.
    auto assets = parse_release_feed(feed_member == document->end() ? nlohmann::json() : *feed_member);
    if (!assets) return fail(VERIFY, assets.error());

    auto files_member = document->find("files");
    if (files_member == document->end() || !files_member->is_object())
        return fail(VERIFY, "\"files\" missing or not an object");
    ExpectedFiles files;
    // The parser has already merged duplicate names, so emplace never meets an existing key.
    for (const auto& [name, digest] : files_member->items()) {
        if (!digest.is_string()) return fail(VERIFY, "\"files\" holds a value that is not a string");
        files.emplace(name, digest.get<std::string>());
    }
    if (files.empty()) return fail(VERIFY, "\"files\" is empty");

    // One unacceptable asset refuses the whole manifest; an empty feed passes.
    for (const auto& asset : *assets) {
        if (!asset_is_acceptable(asset))
            return fail(VERIFY, "asset " + asset.file_name + " is not acceptable");
    }
    return VerifiedManifest{std::move(*assets), std::move(files)};
}

Result<VerifiedManifest> verify_release_manifest(std::string_view manifest, std::string_view signature,
                                                 const ReleaseKey& key, std::string_view version) {
    // Tested ahead of verify_signature so that the reason can give the size, such as "signature is
    // 40 bytes".
    if (signature.size() != crypto_sign_BYTES)
        return fail(VERIFY, "signature is " + std::to_string(signature.size()) + " bytes");
    if (!verify_signature(manifest, signature, key)) return fail(VERIFY, "signature does not verify");
    return read_release_manifest(manifest, version);
}

}  // namespace zorvan::update
