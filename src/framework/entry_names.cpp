#include "framework/entry_names.hpp"

namespace zorvan::framework {

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t root_prefix_length(std::string_view name) {
    std::size_t n = 0;
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') n = 2;
    while (n < name.size() && is_separator(name[n])) ++n;
    return n;
}
}  // namespace

bool entry_name_has_root(std::string_view name) { return root_prefix_length(name) > 0; }

bool entry_name_is_safe(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    std::string_view rest = name.substr(root_prefix_length(name));
    long depth = 0;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        std::string_view component = rest.substr(0, end);
        if (component == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
    }
    return true;
}

bool entry_is_link(std::uint32_t external_attributes) {
    std::uint32_t mode = external_attributes >> 16;
    return mode != 0 && (mode & 0xA000u) == 0xA000u;
}

bool entry_is_directory(std::string_view name) { return !name.empty() && is_separator(name.back()); }

}  // namespace zorvan::framework
