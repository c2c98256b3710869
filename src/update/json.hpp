#pragma once
// Strict JSON reading for the documents the server sends: exactly one value, whitespace after it,
// no byte-order mark, bounded nesting. Later duplicate member names win.
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/failure.hpp"

namespace zorvan::update {

// Arrays and objects may nest this deep, the outermost counting as level 1.
inline constexpr int JSON_MAX_DEPTH = 127;

// Fails with `refusal` (the sentence a bad document means to its caller) on any syntax error,
// invalid UTF-8, leading BOM, trailing text or too deep nesting; the reason says which.
Result<nlohmann::json> parse_strict_json(std::string_view text, Sentence refusal);

}  // namespace zorvan::update
