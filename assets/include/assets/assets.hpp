#pragma once
// The embedded assets, used in place from the executable's read-only data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvan::assets {

// Alegreya 2.009 Regular, TrueType.
std::span<const std::uint8_t> alegreya_regular_ttf();
// The logo and window icon documents, UTF-8 SVG text.
std::string_view logo_svg();
std::string_view icon_svg();

}  // namespace zorvan::assets
