#include "startup.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "app.hpp"
#include "assets/assets.hpp"
#include "framework/startup_hook.hpp"
#include "svg.hpp"
#include "window_shell.hpp"

namespace zorvan::launcher {

using update::MessageReceiver;
using update::MessageSender;
using update::WorkerMessage;

namespace {

void worker_body(MessageSender last, WorkerPipeline pipeline) {
    try {
        MessageSender clone = last;
        auto result = pipeline(std::move(clone));
        if (result)
            last.send(WorkerMessage{WorkerMessage::Close{}});
        else
            last.send(WorkerMessage{WorkerMessage::Failed{result.error()}});
    } catch (const update::ReleaseKeyFault& fault) {
        // A build fault: the attempt ends without its last message.
        std::fprintf(stderr, "%s\n", fault.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Update worker stopped: %s\n", error.what());
    }
}

}  // namespace

MessageReceiver start_update_worker(WorkerPipeline pipeline) {
    auto [sender, receiver] = platform::make_channel<WorkerMessage>();
    std::thread(worker_body, std::move(sender), std::move(pipeline)).detach();
    return std::move(receiver);
}

std::vector<std::uint8_t> to_straight_alpha(std::span<const std::uint8_t> premultiplied) {
    std::vector<std::uint8_t> out(premultiplied.begin(), premultiplied.end());
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        const std::uint8_t alpha = out[i + 3];
        if (alpha == 0 || alpha == 255) continue;
        const float factor = 255.0f / static_cast<float>(alpha);
        for (std::size_t c = 0; c < 3; ++c) {
            float value = static_cast<float>(out[i + c]) * factor + 0.5f;
            value = std::fmin(std::fmax(value, 0.0f), 255.0f);
            out[i + c] = static_cast<std::uint8_t>(value);
        }
    }
    return out;
}

namespace {

int fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    return 1;
}

int run_sequence(const std::vector<std::string>& arguments, const StartupOptions& options) {
    framework::run_startup_hook(arguments);

    MessageReceiver messages = start_update_worker(options.pipeline);

    std::optional<WorkerMessage> first_message;
    auto received = messages.recv_for(FIRST_MESSAGE_WAIT);
    if (auto* message = std::get_if<WorkerMessage>(&received)) first_message = std::move(*message);
    if (first_message && std::holds_alternative<WorkerMessage::Close>(first_message->value)) return 0;

    auto icon_image = rasterize_svg(assets::ICON_SVG(), SvgOptions{}, 1.0f);
    if (!icon_image) return fail(icon_image.error());
    WindowOptions window_options;
    window_options.icon =
        IconData{to_straight_alpha(icon_image->pixels), icon_image->width, icon_image->height};
    icon_image->pixels.clear();

    auto create = [&](CreationContext& context) -> std::expected<std::unique_ptr<ShellApp>, std::string> {
        auto app = LauncherApp::create(context, std::move(messages), std::move(first_message),
                                       options.pipeline, options.on_frame);
        if (!app) return std::unexpected(app.error());
        return std::unique_ptr<ShellApp>(std::move(*app));
    };
    auto run = run_window(APP_NAME, window_options, create);
    if (!run) return fail(run.error());
    return 0;
}

}  // namespace

int run_launcher(const std::vector<std::string>& arguments, const StartupOptions& options) {
    try {
        return run_sequence(arguments, options);
    } catch (const std::exception& error) {
        // The worker thread could not be started, or the toolkit ran out of memory.
        return fail(error.what());
    }
}

}  // namespace zorvan::launcher
