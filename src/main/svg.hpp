#pragma once
// SVG documents turned into premultiplied RGBA pixels. Pure: callable on any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::launcher {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The document's own size as the renderer reports it.
    float natural_width = 0;
    float natural_height = 0;
    // Rows top to bottom, four bytes a pixel: R, G, B, A, colours premultiplied by alpha.
    std::vector<std::uint8_t> pixels;
};

// The renderer's parse options; the defaults are the renderer's own.
struct SvgOptions {
    double dpi = 96.0;
};

// Nearest integer, halves away from zero, saturated into u32 (NaN and negatives give 0).
std::uint32_t round_to_u32(float value);

std::expected<RgbaImage, std::string> rasterize_svg(std::string_view bytes, const SvgOptions& options,
                                                    float scale);

}  // namespace zorvan::launcher
