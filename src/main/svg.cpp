#include "svg.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace zorvan::launcher {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Natural size in pixels; documents without an absolute width and height fall back to their viewBox.
void natural_size(RsvgHandle* handle, float& width, float& height) {
    double w = 0, h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        width = static_cast<float>(w);
        height = static_cast<float>(h);
        return;
    }
    gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &lw, &has_height, &lh, &has_viewbox, &viewbox);
    if (has_viewbox) {
        width = static_cast<float>(viewbox.width);
        height = static_cast<float>(viewbox.height);
    } else {
        width = 0;
        height = 0;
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
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectUnref> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error));
    if (!handle) {
        std::string text = error ? error->message : "Failed to parse SVG";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    rsvg_handle_set_dpi(handle.get(), options.dpi);

    RgbaImage image;
    natural_size(handle.get(), image.natural_width, image.natural_height);
    image.width = round_to_u32(image.natural_width * scale);
    image.height = round_to_u32(image.natural_height * scale);

    auto refused = [&] {
        return std::unexpected("Failed to create SVG Pixmap of size " + std::to_string(image.width) + "x" +
                               std::to_string(image.height));
    };
    // cairo accepts a 0-sized surface but it cannot hold a picture; sizes beyond int are its limit.
    constexpr std::uint32_t INT_LIMIT = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (image.width == 0 || image.height == 0 || image.width > INT_LIMIT || image.height > INT_LIMIT)
        return refused();
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return refused();

    {
        std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
        float sx = static_cast<float>(image.width) / image.natural_width;
        float sy = static_cast<float>(image.height) / image.natural_height;
        cairo_scale(cr.get(), sx, sy);
        RsvgRectangle viewport{0, 0, image.natural_width, image.natural_height};
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
            std::string text = error ? error->message : "Failed to render SVG";
            if (error) g_error_free(error);
            return std::unexpected(text);
        }
    }
    cairo_surface_flush(surface.get());

    // cairo's ARGB32 is one native-endian word a pixel; read it as a word so byte order never matters.
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const unsigned char* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint32_t word;
            std::memcpy(&word, row + x * 4, 4);
            *out++ = static_cast<std::uint8_t>(word >> 16);
            *out++ = static_cast<std::uint8_t>(word >> 8);
            *out++ = static_cast<std::uint8_t>(word);
            *out++ = static_cast<std::uint8_t>(word >> 24);
        }
    }
    return image;
}

}  // namespace zorvan::launcher
