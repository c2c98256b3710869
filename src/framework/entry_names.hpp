#pragma once
// Safety rules for archive entry names, shared by the launcher's game-file check and the updater.
#include <cstdint>
#include <string_view>

namespace zorvan::framework {

// No NUL byte; reading components left to right (split at '/' or '\'), every ".." must cancel an
// earlier ordinary component; "." is ignored; a root or drive prefix at the very start is ignored.
bool entry_name_is_safe(std::string_view name);

// A root ("/", "\") or drive ("C:") prefix at the start of the name.
bool entry_name_has_root(std::string_view name);

// The upper 16 bits, when not zero, are a Unix mode; a link has both bits of 0xA000 set.
bool entry_is_link(std::uint32_t external_attributes);

// Not empty and ending in '/' or '\'.
bool entry_is_directory(std::string_view name);

}  // namespace zorvan::framework
