// One frame of the launcher window, rebuilt from the state each time; also the two button actions.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "app.hpp"

namespace zorvan::launcher {

namespace {

// Layout in logical points.
constexpr float WINDOW_WIDTH = 520;
constexpr float COLUMN_WIDTH = 426;
constexpr float SPACE_ABOVE_LOGO = 16;
constexpr float LOGO_WIDTH = 244;
constexpr float LOGO_HEIGHT = 108;
constexpr float SPACE_AFTER_LOGO = 9;
constexpr float SPACE_AFTER_STATUS = 14;
constexpr float BAR_WIDTH = 372;
constexpr float BAR_HEIGHT = 5;
constexpr float BAR_RADIUS = 3;
constexpr float BAR_MIN_FILL = 5;
constexpr float BUSY_SIZE = 18;
constexpr float BUSY_STROKE = 3;
constexpr int BUSY_POINTS = 8;
constexpr float SPACE_BEFORE_CANCEL = 13;
constexpr float RETRY_WIDTH = 154;
constexpr float RETRY_HEIGHT = 33;
constexpr float TEXT_BUTTON_MIN_HEIGHT = 18;
// The toolkit-style gap below every item.
constexpr float ITEM_GAP = 3;

std::uint32_t grey(std::uint8_t level) {
    return IM_COL32(level, level, level, 255);
}

struct Painter {
    ImDrawList* draw;
    float scale;
    float center_x;
    float y;

    float pt(float points) const { return points * scale; }
    // Items start on whole pixels so edges stay crisp; the fractional advance is kept.
    float top() const { return std::round(y); }
    void space(float points) { y += pt(points); }
};

// Bytes in the UTF-8 sequence that starts with `lead`.
int utf8_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

struct TextLine {
    std::size_t begin, end;  // byte offsets into the text
    ImVec2 origin;
    float width;
};

// Wrapped at `wrap_width`, every line centred.
std::vector<TextLine> centered_lines(Painter& p, ImFont* font, const std::string& text, float wrap_width) {
    std::vector<TextLine> lines;
    const char* base = text.data();
    const char* s = base;
    const char* end = s + text.size();
    auto add = [&](const char* b, const char* e) {
        const float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, b, e).x;
        lines.push_back({static_cast<std::size_t>(b - base), static_cast<std::size_t>(e - base),
                         ImVec2(std::floor(p.center_x - width / 2), p.top()), width});
        p.y += font->FontSize;
    };
    if (s == end) add(s, s);
    while (s < end) {
        const char* line_end = font->CalcWordWrapPositionA(1.0f, s, end, wrap_width);
        if (line_end == s && *s != '\n')  // a glyph wider than the column still advances
            line_end = std::min(end, s + utf8_length(static_cast<unsigned char>(*s)));
        const char* visible_end = line_end;
        while (visible_end > s && (visible_end[-1] == ' ' || visible_end[-1] == '\t')) --visible_end;
        add(s, visible_end);
        s = line_end;
        while (s < end && (*s == ' ' || *s == '\t')) ++s;
        if (s < end && *s == '\n') ++s;
    }
    return lines;
}

// The byte offset in `line` nearest to x.
std::size_t hit_offset(ImFont* font, const std::string& text, const TextLine& line, float x) {
    const char* base = text.data();
    std::size_t best = line.begin;
    float best_distance = std::fabs(x - line.origin.x);
    for (std::size_t at = line.begin; at < line.end;) {
        at = std::min(line.end, at + utf8_length(static_cast<unsigned char>(base[at])));
        const float edge = line.origin.x +
                           font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, base + line.begin, base + at).x;
        if (std::fabs(x - edge) < best_distance) {
            best_distance = std::fabs(x - edge);
            best = at;
        }
    }
    return best;
}

// Text in `GOLD` with no frame, face or padding; true when clicked.
bool text_button(Painter& p, ImFont* font, const char* label) {
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, label);
    const ImVec2 box(text.x, std::max(p.pt(TEXT_BUTTON_MIN_HEIGHT), text.y));
    const ImVec2 origin(std::floor(p.center_x - box.x / 2), p.top());
    ImGui::SetCursorScreenPos(origin);
    const bool clicked = ImGui::InvisibleButton(label, box);
    p.draw->AddText(font, font->FontSize, origin, packed(GOLD), label);
    p.y += box.y;
    return clicked;
}

void progress_bar(Painter& p, float value, Theme theme) {
    // NaN becomes 0, the infinities their end.
    const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    const ImVec2 origin(std::floor(p.center_x - p.pt(BAR_WIDTH) / 2), p.top());
    const std::uint32_t track = theme == Theme::dark ? grey(10) : grey(255);
    p.draw->AddRectFilled(origin, ImVec2(origin.x + p.pt(BAR_WIDTH), origin.y + p.pt(BAR_HEIGHT)), track,
                          p.pt(BAR_RADIUS));
    const float fill = std::max(BAR_MIN_FILL, BAR_WIDTH * clamped);
    p.draw->AddRectFilled(origin, ImVec2(origin.x + p.pt(fill), origin.y + p.pt(BAR_HEIGHT)), packed(GOLD),
                          p.pt(BAR_RADIUS));
    p.y += p.pt(BAR_HEIGHT);
}

void busy_indicator(Painter& p) {
    const ImVec2 centre(p.center_x, p.top() + p.pt(BUSY_SIZE) / 2);
    const float radius = p.pt(BUSY_SIZE / 2 - 2);
    const double t = ImGui::GetTime();
    const double start = 2.0 * std::numbers::pi * t;
    const double sweep = (240.0 * std::numbers::pi / 180.0) * std::sin(t);
    ImVec2 points[BUSY_POINTS];
    for (int i = 0; i < BUSY_POINTS; ++i) {
        const double angle = start + sweep * i / (BUSY_POINTS - 1);
        points[i] = ImVec2(centre.x + radius * static_cast<float>(std::cos(angle)),
                           centre.y + radius * static_cast<float>(std::sin(angle)));
    }
    p.draw->AddPolyline(points, BUSY_POINTS, packed(GOLD), ImDrawFlags_None, p.pt(BUSY_STROKE));
    p.y += p.pt(BUSY_SIZE);
}

// "Try again": a `GOLD` face in a fixed box; outlines for hover and press.
bool retry_button(Painter& p, ImFont* font, Theme theme) {
    const ImVec2 size(p.pt(RETRY_WIDTH), p.pt(RETRY_HEIGHT));
    ImVec2 min(std::floor(p.center_x - size.x / 2), p.top());
    ImGui::SetCursorScreenPos(min);
    const bool clicked = ImGui::InvisibleButton("Try again", size);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    ImVec2 max(min.x + size.x, min.y + size.y);
    const ImVec2 text_origin((min.x + max.x) / 2, (min.y + max.y) / 2);
    float rounding = p.pt(hovered ? 3 : 2);
    if (hovered || active) {
        const float grow = p.pt(1);
        min = ImVec2(min.x - grow, min.y - grow);
        max = ImVec2(max.x + grow, max.y + grow);
    }
    p.draw->AddRectFilled(min, max, packed(GOLD), rounding);
    if (active)
        p.draw->AddRect(min, max, theme == Theme::dark ? grey(255) : grey(0), rounding, ImDrawFlags_None,
                        p.pt(1));
    else if (hovered)
        p.draw->AddRect(min, max, theme == Theme::dark ? grey(150) : grey(105), rounding, ImDrawFlags_None,
                        p.pt(1));
    const char* label = "Try again";
    const ImVec2 text = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, label);
    p.draw->AddText(font, font->FontSize,
                    ImVec2(std::floor(text_origin.x - text.x / 2), std::floor(text_origin.y - text.y / 2)),
                    packed(BUTTON_INK), label);
    p.y += size.y;
    return clicked;
}

}  // namespace

// The status line: selectable with the mouse, copied with Ctrl+C.
void LauncherApp::paint_status(ImDrawList* draw, float& y, Frame& frame) {
    ImFont* font = fonts_.size18;
    Painter p{draw, frame.scale(), std::floor(WINDOW_WIDTH * frame.scale() / 2), y};
    const auto lines = centered_lines(p, font, status, p.pt(COLUMN_WIDTH));

    if (selection_text_ != status) {
        selection_text_ = status;
        selection_anchor_ = selection_caret_ = 0;
        selecting_ = false;
    }
    const ImGuiIO& io = ImGui::GetIO();
    auto line_under = [&](ImVec2 mouse) -> const TextLine* {
        for (const auto& line : lines)
            if (mouse.y >= line.origin.y && mouse.y < line.origin.y + font->FontSize) return &line;
        return nullptr;
    };
    auto offset_at = [&](ImVec2 mouse) -> std::size_t {
        if (mouse.y < lines.front().origin.y) return lines.front().begin;
        if (mouse.y >= lines.back().origin.y + font->FontSize) return lines.back().end;
        const TextLine* line = line_under(mouse);
        return line ? hit_offset(font, status, *line, mouse.x) : selection_caret_;
    };
    if (const TextLine* hovered = line_under(io.MousePos);
        hovered && io.MousePos.x >= hovered->origin.x && io.MousePos.x <= hovered->origin.x + hovered->width)
        ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const TextLine* line = line_under(io.MousePos);
        selecting_ = line && io.MousePos.x >= line->origin.x - p.pt(4) &&
                     io.MousePos.x <= line->origin.x + line->width + p.pt(4);
        if (selecting_)
            selection_anchor_ = selection_caret_ = offset_at(io.MousePos);
        else
            selection_anchor_ = selection_caret_ = 0;
    }
    if (selecting_ && ImGui::IsMouseDown(ImGuiMouseButton_Left)) selection_caret_ = offset_at(io.MousePos);
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) selecting_ = false;

    const std::size_t from = std::min(selection_anchor_, selection_caret_);
    const std::size_t to = std::max(selection_anchor_, selection_caret_);
    if (from < to) {
        const std::uint32_t highlight = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
        for (const auto& line : lines) {
            const std::size_t a = std::clamp(from, line.begin, line.end);
            const std::size_t b = std::clamp(to, line.begin, line.end);
            if (a >= b) continue;
            const char* base = status.data();
            const float x0 =
                line.origin.x +
                font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, base + line.begin, base + a).x;
            const float x1 =
                line.origin.x +
                font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, base + line.begin, base + b).x;
            draw->AddRectFilled(ImVec2(x0, line.origin.y), ImVec2(x1, line.origin.y + font->FontSize),
                                highlight);
        }
        if (frame.copy_pressed()) ImGui::SetClipboardText(status.substr(from, to - from).c_str());
    }
    for (const auto& line : lines)
        draw->AddText(font, font->FontSize, line.origin, packed(CREAM), status.data() + line.begin,
                      status.data() + line.end);
    y = p.y;
}

void LauncherApp::paint(Frame& frame) {
    const ImGuiIO& io = ImGui::GetIO();
    const float scale = frame.scale();

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(packed(PANEL_FILL)));
    ImGui::Begin("Zorvan", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoNav);

    Painter p{ImGui::GetWindowDrawList(), scale, std::floor(WINDOW_WIDTH * scale / 2), 0};
    p.space(SPACE_ABOVE_LOGO);

    const ImVec2 logo_min(std::floor(p.center_x - p.pt(LOGO_WIDTH) / 2), p.top());
    p.draw->AddCallback(premultiplied_blending, nullptr);
    p.draw->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(logo.id())), logo_min,
                     ImVec2(logo_min.x + p.pt(LOGO_WIDTH), logo_min.y + p.pt(LOGO_HEIGHT)));
    p.draw->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    p.space(LOGO_HEIGHT + ITEM_GAP + SPACE_AFTER_LOGO);

    paint_status(p.draw, p.y, frame);
    p.space(ITEM_GAP + SPACE_AFTER_STATUS);

    if (!failed) {
        if (progress) {
            progress_bar(p, *progress, theme_);
        } else {
            busy_indicator(p);
            frame.animate();
        }
        p.space(ITEM_GAP + SPACE_BEFORE_CANCEL);
        if (text_button(p, fonts_.size16, "Cancel") || frame.escape_pressed()) frame.close();
    } else {
        const bool clicked = retry_button(p, fonts_.size18, theme_);
        if (clicked || frame.enter_pressed()) retry();
        p.space(ITEM_GAP);
        if (text_button(p, fonts_.size16, "Close") || frame.escape_pressed()) frame.close();
    }

    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

}  // namespace zorvan::launcher
