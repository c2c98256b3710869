#include "look.hpp"

// GLFW declares the GL 1.1 functions without windows.h; glext.h adds the 1.2 names Windows' gl.h lacks.
#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "assets/assets.hpp"
#include "platform/platform.hpp"
#include "svg.hpp"

namespace zorvan::launcher {

namespace {

std::uint16_t read_u16(std::span<const unsigned char> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}
std::uint32_t read_u32(std::span<const unsigned char> data, std::size_t at) {
    return std::uint32_t{read_u16(data, at)} << 16 | read_u16(data, at + 2);
}

// unitsPerEm from 'head' and ascender - descender from 'hhea', the figures the toolkit scales by.
struct FontMetrics {
    float units_per_em = 1000;
    float ascent_minus_descent = 1000;
};

FontMetrics read_metrics(std::span<const unsigned char> font) {
    FontMetrics metrics;
    if (font.size() < 12) return metrics;
    const std::size_t tables = read_u16(font, 4);
    for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= font.size(); ++i) {
        const std::size_t entry = 12 + 16 * i;
        const std::string_view tag(reinterpret_cast<const char*>(font.data() + entry), 4);
        const std::size_t offset = read_u32(font, entry + 8);
        if (tag == "head" && offset + 20 <= font.size()) {
            metrics.units_per_em = read_u16(font, offset + 18);
        } else if (tag == "hhea" && offset + 8 <= font.size()) {
            const auto ascender = static_cast<std::int16_t>(read_u16(font, offset + 4));
            const auto descender = static_cast<std::int16_t>(read_u16(font, offset + 6));
            metrics.ascent_minus_descent = static_cast<float>(ascender - descender);
        }
    }
    return metrics;
}

// Latin-1, Latin Extended-A, general punctuation (dashes, quotes, the ellipsis) and the euro sign.
const ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0x20AC, 0x20AC, 0};

ImFont* add_alegreya(ImGuiIO& io, float pixel_size) {
    const auto font = assets::alegreya_regular_ttf();
    ImFontConfig config;
    // "Owned" stops the atlas from copying the bytes; release_fonts takes them back before it could
    // free them.
    config.FontDataOwnedByAtlas = true;
    config.FontNo = 0;
    std::snprintf(config.Name, sizeof config.Name, "Alegreya");
    ImFont* added =
        io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data()), static_cast<int>(font.size()),
                                       pixel_size, &config, GLYPH_RANGES);
    ImFontConfig fallback;
    fallback.MergeMode = true;  // only glyphs Alegreya lacks are taken from it
    fallback.SizePixels = pixel_size;
    io.Fonts->AddFontDefault(&fallback);
    return added;
}

}  // namespace

std::uint32_t packed(Rgb colour) {
    return IM_COL32(colour.r, colour.g, colour.b, 255);
}

Theme desktop_theme() {
    // Windows keeps the app setting in the registry; without one, GTK_THEME tells (Linux).
    if (const auto light = platform::apps_use_light_theme()) return *light ? Theme::light : Theme::dark;
    const char* gtk_theme = std::getenv("GTK_THEME");
    if (!gtk_theme || !*gtk_theme) return Theme::dark;
    std::string name(gtk_theme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find(":dark") != std::string::npos || name.find("-dark") != std::string::npos)
        return Theme::dark;
    return Theme::light;
}

float toolkit_font_size(float points) {
    static const FontMetrics metrics = read_metrics(assets::alegreya_regular_ttf());
    return points * metrics.ascent_minus_descent / metrics.units_per_em;
}

void release_fonts(ImGuiIO& io) {
    const auto font = assets::alegreya_regular_ttf();
    for (ImFontConfig& config : io.Fonts->ConfigData) {
        if (config.FontData == font.data()) {
            config.FontData = nullptr;
            config.FontDataOwnedByAtlas = false;
        }
    }
}

FontRelease& FontRelease::operator=(FontRelease&& other) noexcept {
    if (this != &other) {
        reset();
        io_ = other.io_;
        other.io_ = nullptr;
    }
    return *this;
}

void FontRelease::reset() {
    if (io_ && ImGui::GetCurrentContext()) release_fonts(*io_);
    io_ = nullptr;
}

LauncherFonts install_fonts(ImGuiIO& io, float content_scale) {
    release_fonts(io);
    io.Fonts->Clear();
    LauncherFonts fonts;
    fonts.size18 = add_alegreya(io, toolkit_font_size(18) * content_scale);
    fonts.size16 = add_alegreya(io, toolkit_font_size(16) * content_scale);
    io.FontDefault = fonts.size18;
    return fonts;
}

LogoTexture& LogoTexture::operator=(LogoTexture&& other) noexcept {
    if (this != &other) {
        if (id_) glDeleteTextures(1, &id_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

LogoTexture::~LogoTexture() {
    if (id_) glDeleteTextures(1, &id_);
}

std::expected<LogoTexture, std::string> load_logo_texture(std::string_view document) {
    auto image = rasterize_svg(document, SvgOptions{}, 1.0f);
    if (!image) return std::unexpected(image.error());
    GLuint id = 0;
    glGenTextures(1, &id);
    LogoTexture texture(id);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image->width),
                 static_cast<GLsizei>(image->height), 0, GL_RGBA, GL_UNSIGNED_BYTE, image->pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return texture;
}

void premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace zorvan::launcher
