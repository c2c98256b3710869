// The version document: strict JSON, then the version rules. A document that passes must also be
// read the same way by the JSON library on its own, and the version must be written back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/json.hpp"
#include "update/sentences.hpp"
#include "update/version.hpp"

namespace {

// Deepest nesting of the parsed value, the outermost array or object counting as 1.
int depth_of(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& element : value) {
        int depth = depth_of(element);
        if (depth > deepest) deepest = depth;
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvan::update;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto strict = parse_strict_json(text, REACH);
    if (strict) {
        if (depth_of(*strict) > JSON_MAX_DEPTH) std::abort();
    } else if (strict.error().reason == "nested too deeply") {
        // Refused for depth: the plain parser must then either fail or find it really too deep.
        int deepest = 0;
        auto deepest_seen = [&deepest](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > deepest) deepest = depth;
            return true;
        };
        nlohmann::json plain = nlohmann::json::parse(text.begin(), text.end(), deepest_seen, false);
        if (!plain.is_discarded() && depth_of(plain) <= JSON_MAX_DEPTH) std::abort();
    }

    auto version = parse_version_document(text);
    if (!version) {
        if (version.error().sentence != REACH) std::abort();
        return 0;
    }
    if (!strict || !strict->is_object()) std::abort();
    if (!version->pre_release.empty() || !version->build.empty()) std::abort();
    const auto& member = strict->at("version");
    if (!member.is_string() || member.get<std::string>() != version->to_string()) std::abort();
    return 0;
}
