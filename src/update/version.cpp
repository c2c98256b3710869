#include "update/version.hpp"

#include <charconv>
#include <vector>

#include "update/json.hpp"

namespace zorvan::update {

namespace {

std::expected<framework::SemVer, Sentence> fail(std::string* reason, const char* text) {
    if (reason) *reason = text;
    return std::unexpected(REACH);
}

// A non-empty decimal number without a leading zero (0 itself allowed) that fits in 64 bits.
bool parse_component(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::expected<framework::SemVer, Sentence> parse_version_document(std::string_view body, std::string* reason) {
    auto document = parse_strict_json(body, reason);
    if (!document) return std::unexpected(REACH);
    if (!document->is_object()) return fail(reason, "not an object");
    auto member = document->find("version");
    if (member == document->end()) return fail(reason, "no \"version\"");
    if (!member->is_string()) return fail(reason, "\"version\" is not a string");
    const std::string& text = member->get_ref<const std::string&>();
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) return fail(reason, "\"version\" holds other characters");
    }
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (true) {
        auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    framework::SemVer version;
    if (parts.size() != 3 || !parse_component(parts[0], version.major) ||
        !parse_component(parts[1], version.minor) || !parse_component(parts[2], version.patch))
        return fail(reason, "\"version\" is not MAJOR.MINOR.PATCH");
    return version;
}

std::expected<framework::SemVer, Sentence> fetch_server_version(HttpClient& client, std::string* reason) {
    auto body = get_limited(client, client.origin() + std::string(VERSION_PATH), VERSION_LIMIT, reason);
    if (!body) return std::unexpected(body.error());
    return parse_version_document(*body, reason);
}

std::string version_text(const framework::SemVer& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

}  // namespace zorvan::update
