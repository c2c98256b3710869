// The manifest rules after the signature. Whatever the document, the outcome is one of the two
// sentences or a manifest whose every asset and file passed the rules, read as the JSON says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/json.hpp"
#include "update/manifest.hpp"
#include "update/sentences.hpp"

namespace {

// Spelled as ASCII ranges, so the locale has no say, and a UTF-8 byte of 0x80 or above fails every
// test whether char is signed or not.
bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvan::update;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = read_release_manifest(text, "1.4.0");
    if (!result) {
        // A refusal is a normal outcome, but only with one of these two sentences; any other text
        // aborts.
        if (result.error().sentence != VERIFY && result.error().sentence != NOT_YET) std::abort();
        return 0;
    }

    // The reader accepted this text, so a second parse must succeed too. From here a missing key
    // makes at() throw, which ends the run as a crash.
    auto document = parse_strict_json(text, VERIFY);
    if (!document || !document->is_object()) std::abort();
    if (document->at("version") != "1.4.0") std::abort();

    const auto& files = document->at("files");
    // Equal counts here, plus finding each JSON name below, mean the result holds no file the
    // document lacks.
    if (!files.is_object() || files.empty() || files.size() != result->files.size()) std::abort();
    for (const auto& [name, digest] : files.items()) {
        auto found = result->files.find(name);
        if (found == result->files.end() || digest != found->second) std::abort();
    }

    const auto& feed = document->at("feed");
    // A feed without "Assets" counts as zero, so the result must then list none.
    std::size_t listed = feed.contains("Assets") ? feed.at("Assets").size() : 0;
    if (listed != result->assets.size()) std::abort();
    // Compared by index, so the reader must also keep the feed's order.
    for (std::size_t i = 0; i < listed; ++i) {
        const ReleaseAsset& asset = result->assets[i];
        const auto& raw = feed.at("Assets").at(i);
        if (asset.package_id != "ZorvanTest" || asset.size == 0 || asset.sha256.size() != 64) std::abort();
        if (asset.file_name.size() < 6 || !asset.file_name.ends_with(".nupkg")) std::abort();
        // No slash, backslash or colon passes, so the name stays a single path component.
        for (char c : asset.file_name)
            if (!name_byte(c)) std::abort();
        if (raw.at("Size").get<std::uint64_t>() != asset.size) std::abort();
        if (raw.at("FileName") != asset.file_name || raw.at("SHA256") != asset.sha256) std::abort();
    }
    return 0;
}
