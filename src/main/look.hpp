#pragma once
// The launcher's colours, typeface and logo texture. Main thread only.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct ImGuiIO;
struct ImFont;
struct ImDrawList;
struct ImDrawCmd;

namespace zorvan::launcher {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr Rgb PANEL_FILL{15, 14, 13};
inline constexpr Rgb GOLD{222, 186, 119};
inline constexpr Rgb CREAM{249, 231, 195};
inline constexpr Rgb BUTTON_INK{35, 21, 10};

// Packed the toolkit's way (ABGR in a word), fully opaque.
std::uint32_t packed(Rgb colour);

enum class Theme { dark, light };

// The desktop's light or dark preference where it is known from the environment (GTK_THEME); dark
// when unknown.
Theme desktop_theme();

struct LauncherFonts {
    ImFont* size18 = nullptr;
    ImFont* size16 = nullptr;
};

// The toolkit's font size is the ascent-to-descent height; this is the size that gives an em square
// of `points`.
float toolkit_font_size(float points);

// Alegreya first, the toolkit's default font merged behind it for glyphs Alegreya lacks. The font
// bytes are used in place.
LauncherFonts install_fonts(ImGuiIO& io, float content_scale);
// Takes the embedded bytes back from the atlas, which would otherwise free them with itself.
void release_fonts(ImGuiIO& io);

// Calls release_fonts when dropped. Taken right after install_fonts, so every way out of the
// window's creation, its failures included, gives the read-only bytes back before the atlas goes.
class FontRelease {
public:
    FontRelease() = default;
    explicit FontRelease(ImGuiIO& io) : io_(&io) {}
    FontRelease(FontRelease&& other) noexcept : io_(other.io_) { other.io_ = nullptr; }
    FontRelease& operator=(FontRelease&& other) noexcept;
    FontRelease(const FontRelease&) = delete;
    FontRelease& operator=(const FontRelease&) = delete;
    ~FontRelease() { reset(); }

private:
    void reset();
    ImGuiIO* io_ = nullptr;
};

// The logo as a GL texture; frees it when dropped.
class LogoTexture {
public:
    LogoTexture() = default;
    explicit LogoTexture(unsigned int id) : id_(id) {}
    LogoTexture(LogoTexture&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    LogoTexture& operator=(LogoTexture&& other) noexcept;
    LogoTexture(const LogoTexture&) = delete;
    LogoTexture& operator=(const LogoTexture&) = delete;
    ~LogoTexture();

    unsigned int id() const { return id_; }

private:
    unsigned int id_ = 0;
};

// `document` is the embedded logo unless a test passes another.
std::expected<LogoTexture, std::string> load_logo_texture(std::string_view document);

// Draw-list callback: the logo's pixels are premultiplied, so it is blended that way.
void premultiplied_blending(const ImDrawList* parent_list, const ImDrawCmd* command);

}  // namespace zorvan::launcher
