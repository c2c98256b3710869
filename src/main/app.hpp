#pragma once
// The launcher window's state and what each worker message does to it. Owned by the window shell;
// main thread only.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "look.hpp"
#include "startup.hpp"
#include "update/worker_message.hpp"
#include "window_shell.hpp"

namespace zorvan::launcher {

inline constexpr std::chrono::milliseconds REPAINT_INTERVAL{50};

// "Downloading   52.4 / 157.3 MB" (decimal megabytes, one digit after the point).
std::string progress_text(std::uint64_t received, std::uint64_t total);

class LauncherApp : public ShellApp {
public:
    // The type's static factory: fonts, the logo texture, the initial state, then the first message.
    static std::expected<std::unique_ptr<LauncherApp>, std::string> create(
        CreationContext& context, update::MessageReceiver messages,
        std::optional<update::WorkerMessage> first_message, WorkerPipeline pipeline,
        std::function<void(const LauncherApp&)> on_frame = {}, std::string_view logo_svg = {});

    // The state without fonts or a window, as `create` assembles it.
    LauncherApp(LogoTexture logo, update::MessageReceiver messages, WorkerPipeline pipeline);
    ~LauncherApp() override;
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    void apply_message(update::WorkerMessage message, Frame& frame);
    void update(Frame& frame) override;
    void rescale(ImGuiIO& io, float scale) override;

    LogoTexture logo;
    update::MessageReceiver messages;
    std::string status{update::CHECKING};
    std::optional<float> progress;
    bool failed = false;

private:
    void paint(Frame& frame);
    void paint_status(ImDrawList* draw, float& y, Frame& frame);
    void retry();

    // Mouse selection in the status line, as byte offsets; reset when the text changes.
    std::string selection_text_;
    std::size_t selection_anchor_ = 0;
    std::size_t selection_caret_ = 0;
    bool selecting_ = false;

    WorkerPipeline pipeline_;
    LauncherFonts fonts_;
    FontRelease font_release_;
    Theme theme_ = Theme::dark;
    std::function<void(const LauncherApp&)> on_frame_;
};

}  // namespace zorvan::launcher
