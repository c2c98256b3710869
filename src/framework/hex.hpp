#pragma once
// Hexadecimal text of bytes, as digests and keys are written in feeds, manifests and key files.
#include <span>
#include <string>
#include <string_view>

namespace zorvan::framework {

// Lowercase, two digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// Exactly two digits (either case) for each byte of `out`; false otherwise, with `out` partly written.
bool from_hex(std::string_view text, std::span<unsigned char> out);

}  // namespace zorvan::framework
