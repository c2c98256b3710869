/*
 * Judges and takes apart names as text, without touching the disk. Archive entry names lose their
 * root or drive prefix first and are then split into components, which the safety test walks. For
 * comparison, a name is decoded from UTF-8 one sequence at a time, and its UTF-16 units are
 * upper-cased through a sorted table of runs. The component views point into the caller's text,
 * which must outlive them.
 */
#include "framework/entry_names.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "framework/ascii.hpp"
#include "framework/upcase_table.hpp"

namespace zorvan::framework {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The binary search in upcase_unit needs ascending runs; the build stops here if a run lies wholly
// below the one before it.
static_assert(std::is_sorted(std::begin(upcase::RUNS), std::end(upcase::RUNS),
                             [](const upcase::Run& a, const upcase::Run& b) { return a.last < b.first; }));

// One UTF-8 sequence at `i`: its code point and length; a byte that starts no valid sequence gives
// a unit of its own in the low-surrogate range, which no valid name holds.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // A stray 0xFF becomes 0xDCFF. Encoded surrogates are refused further down, so no valid
    // sequence can give the same unit.
    const char32_t stray = 0xDC00u | lead;
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t point = 0;
    // The smallest code point that needs this length. The bytes C0 AF would give 0x2F, a slash,
    // but that is below 0x80, so the overlong form counts as stray.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
        return {stray, 1};
    }
    // Must come before the loop, which reads up to length - 1 bytes past the lead. A stray takes
    // up one byte, so decoding resumes at the very next one.
    if (i + length > text.size()) return {stray, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {stray, 1};
        point = (point << 6) | (byte(i + k) & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {stray, 1};
    return {point, length};
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    // The explicit length 4 keeps the NUL and the colon in the set; without it the literal would
    // end at the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

std::size_t entry_name_root_length(std::string_view name) {
    std::size_t n = 0;
    // A drive counts even with no separator after it: "C:a" gives 2, "C:\a" gives 3 and "//a"
    // gives 2.
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') n = 2;
    while (n < name.size() && is_entry_separator(name[n])) ++n;
    return n;
}

bool entry_name_has_root(std::string_view name) {
    return entry_name_root_length(name) > 0;
}

std::vector<std::string_view> entry_name_components(std::string_view name) {
    std::vector<std::string_view> components;
    std::string_view rest = name.substr(entry_name_root_length(name));
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_entry_separator(rest[end])) ++end;
        const std::string_view component = rest.substr(0, end);
        if (!component.empty() && component != ".") components.push_back(component);
        // Steps over the separator too, if there is one. In "a//b" the second round starts at a
        // separator and yields an empty component, which is skipped.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
    }
    return components;
}

bool entry_name_is_safe(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t depth = 0;
    // "a/../b" takes depth through 1, 0, 1 and passes; "a/../../b" meets its second ".." at depth
    // 0 and fails. The components leave out a root, so entry_name_has_root has to answer for that
    // separately.
    for (std::string_view component : entry_name_components(name)) {
        if (component != "..") {
            ++depth;
        } else if (depth-- == 0) {
            return false;
        }
    }
    return true;
}

bool entry_is_link(std::uint32_t external_attributes) {
    std::uint32_t mode = external_attributes >> 16;
    return mode != 0 && (mode & 0xA000u) == 0xA000u;
}

bool entry_is_directory(std::string_view name) {
    return !name.empty() && is_entry_separator(name.back());
}

bool is_windows_hostile_component(std::string_view component) {
    if (component.empty()) return false;
    for (char c : component) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
    }
    if (component.back() == '.' || component.back() == ' ') return true;
    // Device names stay devices with any extension and with spaces before the extension.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (equals_ignoring_ascii_case(base, device)) return true;
    }
    // The superscript digits one, two and three take two bytes each in UTF-8, so a numbered device
    // name has a base of 4 or 5 bytes.
    if (base.size() >= 4) {
        const std::string_view stem = base.substr(0, 3);
        const std::string_view digit = base.substr(3);
        const bool numbered = (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
                              digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
        if (numbered && (equals_ignoring_ascii_case(stem, "com") || equals_ignoring_ascii_case(stem, "lpt")))
            return true;
    }
    return false;
}

char16_t upcase_unit(char16_t unit) {
    // Finds the first run that ends at or after the unit. That run may still begin above it, or
    // step over it: with stride 2, an offset of 3 from first is not in the run.
    const auto* run = std::lower_bound(std::begin(upcase::RUNS), std::end(upcase::RUNS), unit,
                                       [](const upcase::Run& r, char16_t u) { return r.last < u; });
    if (run == std::end(upcase::RUNS) || unit < run->first || (unit - run->first) % run->stride != 0)
        return unit;
    return static_cast<char16_t>(unit + run->delta);
}

std::u16string windows_name_key(std::string_view utf8) {
    std::u16string key;
    key.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [point, length] = decode(utf8, i);
        i += length;
        if (point >= 0x10000) {
            // A surrogate pair: NTFS maps each unit alone, and surrogates have no case.
            key.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        } else {
            key.push_back(upcase_unit(static_cast<char16_t>(point)));
        }
    }
    return key;
}

std::string in_quotes(std::string_view name) {
    std::string quoted(1, '"');
    quoted.append(name);
    quoted += '"';
    return quoted;
}

}  // namespace zorvan::framework
