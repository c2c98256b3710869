#include "app.hpp"

#include <imgui.h>

#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "assets/assets.hpp"

namespace zorvan::launcher {

using update::WorkerMessage;

std::string progress_text(std::uint64_t received, std::uint64_t total) {
    char text[96];
    std::snprintf(text, sizeof text, "Downloading   %.1f / %.1f MB",
                  static_cast<double>(received) / 1'000'000.0, static_cast<double>(total) / 1'000'000.0);
    return text;
}

std::expected<std::unique_ptr<LauncherApp>, std::string> LauncherApp::create(
    CreationContext& context, update::MessageReceiver messages, std::optional<WorkerMessage> first_message,
    WorkerPipeline pipeline, std::function<void(const LauncherApp&)> on_frame, std::string_view logo_svg) {
    LauncherFonts fonts = install_fonts(context.io, context.content_scale);
    FontRelease font_release(context.io);
    auto logo = load_logo_texture(logo_svg.empty() ? assets::logo_svg() : logo_svg);
    if (!logo) return std::unexpected(logo.error());
    auto app = std::make_unique<LauncherApp>(std::move(*logo), std::move(messages), std::move(pipeline));
    app->fonts_ = fonts;
    app->font_release_ = std::move(font_release);
    app->theme_ = desktop_theme();
    app->on_frame_ = std::move(on_frame);
    if (first_message) app->apply_message(std::move(*first_message), context.frame);
    return app;
}

LauncherApp::LauncherApp(LogoTexture logo_texture, update::MessageReceiver receiver, WorkerPipeline pipeline)
    : logo(std::move(logo_texture)), messages(std::move(receiver)), pipeline_(std::move(pipeline)) {}

LauncherApp::~LauncherApp() = default;

void LauncherApp::apply_message(WorkerMessage message, Frame& frame) {
    std::visit(
        [&](auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<V, WorkerMessage::Status>) {
                status = std::move(variant.text);
                progress.reset();
            } else if constexpr (std::is_same_v<V, WorkerMessage::Progress>) {
                progress = static_cast<float>(variant.received) / static_cast<float>(variant.total);
                status = progress_text(variant.received, variant.total);
            } else if constexpr (std::is_same_v<V, WorkerMessage::Failed>) {
                status = std::string(variant.sentence);
                failed = true;
                progress.reset();
            } else {
                frame.close();
            }
        },
        message.value);
}

void LauncherApp::update(Frame& frame) {
    for (;;) {
        auto received = messages.try_recv();
        auto* message = std::get_if<WorkerMessage>(&received);
        if (!message) break;
        apply_message(std::move(*message), frame);
    }
    paint(frame);
    if (!failed) frame.repaint_after(REPAINT_INTERVAL);
    if (on_frame_) on_frame_(*this);
}

void LauncherApp::rescale(ImGuiIO& io, float scale) {
    fonts_ = install_fonts(io, scale);
}

void LauncherApp::retry() {
    failed = false;
    status = update::CHECKING;
    messages = start_update_worker(pipeline_);
}

}  // namespace zorvan::launcher
