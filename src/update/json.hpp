#pragma once
// Strict JSON reading for the documents the server sends: exactly one value, whitespace after it,
// no byte-order mark, bounded nesting. Later duplicate member names win.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvan::update {

// Arrays and objects may nest this deep, the outermost counting as level 1.
inline constexpr int JSON_MAX_DEPTH = 127;

// nullopt on any syntax error, invalid UTF-8, leading BOM, trailing text or too deep nesting;
// `reason` (optional) says which.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, std::string* reason = nullptr);

}  // namespace zorvan::update
