/*
 * Asks the server for its version and turns the answer into a SemVer. The body passes strict JSON
 * parsing, a character check, a split at the dots and a number check for each part; the first step
 * to fail returns its error and the later ones don't run.
 */
#include "update/version.hpp"

#include <charconv>
#include <vector>

#include "update/json.hpp"

namespace zorvan::update {

namespace {

// A non-empty decimal number without a leading zero (0 itself allowed) that fits in 64 bits.
bool parse_component(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    // from_chars stops without an error at the first non-digit after a number, so the end check is
    // what refuses "1x"; 18446744073709551616, one past the range, comes back as an error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Result<framework::SemVer> parse_version_document(std::string_view body) {
    auto document = parse_strict_json(body, REACH);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->is_object()) return fail(REACH, "not an object");
    auto member = document->find("version");
    if (member == document->end()) return fail(REACH, "no \"version\"");
    if (!member->is_string()) return fail(REACH, "\"version\" is not a string");
    const std::string& text = member->get_ref<const std::string&>();
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) return fail(REACH, "\"version\" holds other characters");
    }
    // Views into the document's own string, valid only while `document` lives.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    // "1..3" splits into "1", "" and "3": the count is right, and parse_component refuses the
    // empty part.
    while (true) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    framework::SemVer version;
    if (parts.size() != 3 || !parse_component(parts[0], version.major) ||
        !parse_component(parts[1], version.minor) || !parse_component(parts[2], version.patch))
        return fail(REACH, "\"version\" is not MAJOR.MINOR.PATCH");
    return version;
}

Result<framework::SemVer> fetch_server_version(HttpClient& client) {
    auto body = get_limited(client, client.origin() + std::string(VERSION_PATH), VERSION_LIMIT);
    if (!body) return std::unexpected(std::move(body.error()));
    return parse_version_document(*body);
}

}  // namespace zorvan::update
