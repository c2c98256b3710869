#pragma once
// A small window shell over GLFW, Dear ImGui and OpenGL 3. Everything here runs on the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiIO;

namespace zorvan::launcher {

struct IconData {
    std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowOptions {
    float inner_width = 520;  // logical points
    float inner_height = 278;
    bool resizable = false;  // a fixed size also means no maximise button
    bool centered = true;
    bool vsync = true;
    std::optional<IconData> icon;
};

// What an app asks of the shell while it is created or during one frame; also usable without a window.
class Frame {
public:
    void close() { close_requested_ = true; }
    // Another frame after `delay` even without input; the earliest request of a frame wins.
    void repaint_after(std::chrono::milliseconds delay) {
        if (!repaint_after_ || delay < *repaint_after_) repaint_after_ = delay;
    }
    // Something on screen moves: keep painting.
    void animate() { animating_ = true; }

    bool enter_pressed() const { return enter_pressed_; }
    bool escape_pressed() const { return escape_pressed_; }
    bool copy_pressed() const { return copy_pressed_; }  // Ctrl+C

    bool close_requested() const { return close_requested_; }
    std::optional<std::chrono::milliseconds> repaint_request() const { return repaint_after_; }
    bool animating() const { return animating_; }

    // Logical points to pixels.
    float scale() const { return scale_; }

    void set_keys(bool enter, bool escape, bool copy = false) {
        enter_pressed_ = enter;
        escape_pressed_ = escape;
        copy_pressed_ = copy;
    }
    void set_scale(float scale) { scale_ = scale; }

private:
    bool close_requested_ = false;
    std::optional<std::chrono::milliseconds> repaint_after_;
    bool animating_ = false;
    bool enter_pressed_ = false;
    bool escape_pressed_ = false;
    bool copy_pressed_ = false;
    float scale_ = 1.0f;
};

class ShellApp {
public:
    virtual ~ShellApp() = default;
    virtual void update(Frame& frame) = 0;
    // Between two frames the content scale became `scale`: fonts go into the atlas again at that
    // scale (the shell uploads the atlas afterwards).
    virtual void rescale(ImGuiIO& io, float scale) = 0;
};

struct CreationContext {
    ImGuiIO& io;
    float content_scale;
    // Requests made while creating (a first message may already close the window).
    Frame& frame;
};

using CreateApp = std::function<std::expected<std::unique_ptr<ShellApp>, std::string>(CreationContext&)>;

// The open window's content scale is now `scale` (the system's notice when the window moves to a
// monitor with another scale; tests call it where the system gives none): before its next frame the
// window rebuilds its fonts, lays out at the new scale and takes its logical size at that scale.
// Callable from any thread; without an open window it does nothing.
void content_scale_changed(float scale);

// Opens the window, runs it until it closes, and tears it down. The error text describes a shell or
// app-creation failure.
std::expected<void, std::string> run_window(std::string_view app_name, const WindowOptions& options,
                                            const CreateApp& create);

}  // namespace zorvan::launcher
