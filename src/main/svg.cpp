#include "svg.hpp"

#include <nanosvg.h>
#include <nanosvgrast.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "platform/c_handle.hpp"

namespace zorvan::launcher {

namespace {

using Image = platform::CHandle<NSVGimage, nsvgDelete>;

// The parser reports nothing on a document it cannot read; it then finds no root element.
bool has_svg_element(std::string_view bytes) {
    for (auto at = bytes.find("<svg"); at != std::string_view::npos; at = bytes.find("<svg", at + 1)) {
        if (at + 4 == bytes.size()) return false;
        const char next = bytes[at + 4];
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n')
            return true;
    }
    return false;
}

// Stretches the parsed document vertically by `factor`, for a surface whose rounded size changed
// the aspect ratio; the rasteriser itself scales both axes alike.
void stretch_vertically(NSVGimage& image, float factor) {
    const auto stretch_paint = [factor](NSVGpaint& paint) {
        if (paint.type != NSVG_PAINT_LINEAR_GRADIENT && paint.type != NSVG_PAINT_RADIAL_GRADIENT) return;
        // The gradient's transform maps drawing space to gradient space: undo the stretch first.
        float* t = paint.gradient->xform;
        t[2] /= factor;
        t[3] /= factor;
    };
    for (NSVGshape* shape = image.shapes; shape; shape = shape->next) {
        shape->bounds[1] *= factor;
        shape->bounds[3] *= factor;
        for (NSVGpath* path = shape->paths; path; path = path->next) {
            path->bounds[1] *= factor;
            path->bounds[3] *= factor;
            for (int i = 0; i < path->npts; ++i) path->pts[i * 2 + 1] *= factor;
        }
        stretch_paint(shape->fill);
        stretch_paint(shape->stroke);
        // Strokes take the mean of the two scales, as the parser does for a viewBox.
        const float mean = (1.0f + factor) / 2.0f;
        shape->strokeWidth *= mean;
        shape->strokeDashOffset *= mean;
        for (int i = 0; i < shape->strokeDashCount; ++i) shape->strokeDashArray[i] *= mean;
    }
}

}  // namespace

std::uint32_t round_to_u32(float value) {
    if (std::isnan(value) || value <= 0.0f) return 0;
    float rounded = std::round(value);  // halves away from zero
    if (rounded > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

std::expected<RgbaImage, std::string> rasterize_svg(std::string_view bytes, const SvgOptions& options,
                                                    float scale) {
    if (bytes.find('\0') != std::string_view::npos)
        return std::unexpected("Failed to parse SVG: the document holds a NUL byte");
    if (!has_svg_element(bytes)) return std::unexpected("Failed to parse SVG: no <svg> element");
    // The parser writes into its input and reads up to a NUL.
    std::string text(bytes);
    Image parsed(nsvgParse(text.data(), "px", static_cast<float>(options.dpi)));
    if (!parsed) return std::unexpected("Failed to parse SVG: out of memory");

    RgbaImage image;
    image.natural_width = parsed->width;
    image.natural_height = parsed->height;
    image.width = round_to_u32(image.natural_width * scale);
    image.height = round_to_u32(image.natural_height * scale);

    auto refused = [&] {
        return std::unexpected("Failed to create SVG Pixmap of size " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
    };
    // The rasteriser indexes the whole buffer with int.
    constexpr std::uint64_t INT_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    const std::uint64_t bytes_needed = std::uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * 4 > INT_LIMIT ||
        bytes_needed > INT_LIMIT)
        return refused();
    try {
        image.pixels.resize(static_cast<std::size_t>(bytes_needed));
    } catch (const std::bad_alloc&) {
        return refused();
    }
    platform::CHandle<NSVGrasterizer, nsvgDeleteRasterizer> rasterizer(nsvgCreateRasterizer());
    if (!rasterizer) return refused();

    const float sx = static_cast<float>(image.width) / image.natural_width;
    const float sy = static_cast<float>(image.height) / image.natural_height;
    if (sx != sy) stretch_vertically(*parsed, sy / sx);
    const int width = static_cast<int>(image.width);
    nsvgRasterize(rasterizer.get(), parsed.get(), 0, 0, sx, image.pixels.data(), width,
                  static_cast<int>(image.height), width * 4);

    // The rasteriser gives straight alpha; the surface's contract is premultiplied.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const unsigned alpha = image.pixels[i + 3];
        if (alpha == 255) continue;
        for (std::size_t c = 0; c < 3; ++c)
            image.pixels[i + c] = static_cast<std::uint8_t>((image.pixels[i + c] * alpha + 127) / 255);
    }
    return image;
}

}  // namespace zorvan::launcher
