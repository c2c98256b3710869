#pragma once
// The embedded assets, used in place from the executable's read-only data.
#include <span>
#include <string_view>

extern "C" {
extern const unsigned char zorvan_asset_alegreya_ttf[];
extern const unsigned char zorvan_asset_alegreya_ttf_end[];
extern const unsigned char zorvan_asset_logo_svg[];
extern const unsigned char zorvan_asset_logo_svg_end[];
extern const unsigned char zorvan_asset_icon_svg[];
extern const unsigned char zorvan_asset_icon_svg_end[];
}

namespace zorvan::assets {

inline std::span<const unsigned char> ALEGREYA_TTF() {
    return {zorvan_asset_alegreya_ttf, zorvan_asset_alegreya_ttf_end};
}
inline std::string_view LOGO_SVG() {
    return {reinterpret_cast<const char*>(zorvan_asset_logo_svg),
            static_cast<std::size_t>(zorvan_asset_logo_svg_end - zorvan_asset_logo_svg)};
}
inline std::string_view ICON_SVG() {
    return {reinterpret_cast<const char*>(zorvan_asset_icon_svg),
            static_cast<std::size_t>(zorvan_asset_icon_svg_end - zorvan_asset_icon_svg)};
}

}  // namespace zorvan::assets
