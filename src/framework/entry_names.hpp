#pragma once
// The rules for names: archive entry names (shared by the launcher's game-file check, the updater
// and the release tool), plain file names, and names compared as Windows compares them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::framework {

// Not empty, not "." or "..", and free of slash, backslash, colon and NUL: a name that stays in its folder.
bool is_plain_file_name(std::string_view name);

// '/' or '\': archive names written on Windows use either.
constexpr bool is_entry_separator(char c) {
    return c == '/' || c == '\\';
}

// The length of a root ("/", "\") or drive ("C:") prefix at the start of the name, 0 when none.
std::size_t entry_name_root_length(std::string_view name);

// The components after a root or drive prefix, split at '/' or '\', empty and "." ones skipped;
// ".." stays a component of its own.
std::vector<std::string_view> entry_name_components(std::string_view name);

// No NUL byte; reading components left to right, every ".." must cancel an earlier ordinary component.
bool entry_name_is_safe(std::string_view name);

// A root ("/", "\") or drive ("C:") prefix at the start of the name.
bool entry_name_has_root(std::string_view name);

// The upper 16 bits, when not zero, are a Unix mode; a link has both bits of 0xA000 set.
bool entry_is_link(std::uint32_t external_attributes);

// Not empty and ending in '/' or '\'.
bool entry_is_directory(std::string_view name);

// A component Windows cannot hold as an ordinary file: a device name ("CON", "aux.txt", "COM1"),
// a character of <>:"|?* or below 0x20, or a trailing dot or space ("...", "name.").
bool is_windows_hostile_component(std::string_view component);

// A UTF-8 name as NTFS compares it: UTF-16 code units, each upper-cased by the simple Unicode
// mapping of that one unit (no locale; "ß" stays, characters outside the BMP stay). Bytes that are
// not UTF-8 keep their own distinct units. Two names are one entry on Windows when their keys equal.
std::u16string windows_name_key(std::string_view utf8);

// The simple upper case of one UTF-16 code unit; the unit itself when it has none.
char16_t upcase_unit(char16_t unit);

// A name in double quotes, as messages show it.
std::string in_quotes(std::string_view name);

}  // namespace zorvan::framework
