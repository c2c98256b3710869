#include "update/json.hpp"

namespace zorvan::update {

namespace {

// Deepest nesting of arrays and objects, counting brackets outside strings. Only meaningful for
// text that also parses; for anything else the parse fails anyway. Checked before parsing so a
// hostile document never builds a deep tree.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                ++depth;
                if (depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, Sentence refusal) {
    // The parser would silently skip a byte-order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail(refusal, "leading byte-order mark");
    // The lexer takes a NUL byte for the end of the input; valid JSON never holds one raw.
    if (text.find('\0') != std::string_view::npos) return fail(refusal, "NUL byte");
    if (nesting_depth(text) > JSON_MAX_DEPTH) return fail(refusal, "nested too deeply");
    // Strict mode: only space, tab, CR and LF may follow the value; the lexer checks UTF-8.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/false);
    if (value.is_discarded()) return fail(refusal, "not valid JSON");
    return value;
}

}  // namespace zorvan::update
