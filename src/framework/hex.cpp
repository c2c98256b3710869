/*
 * Turns bytes into hex text and back, high half first, so what to_hex writes can be read by
 * from_hex into a buffer of the original size.
 */
#include "framework/hex.hpp"

namespace zorvan::framework {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0f];
    }
    return text;
}

bool from_hex(std::string_view text, std::span<unsigned char> out) {
    // Lets the loop index two digits for each byte without further tests; empty text matches only
    // an empty out.
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace zorvan::framework
