// The window part of start-up: the icon, the window shell and the launcher's app in it.
#include <cmath>
#include <memory>
#include <utility>

#include "app.hpp"
#include "assets/assets.hpp"
#include "startup.hpp"
#include "svg.hpp"
#include "window_shell.hpp"

namespace zorvan::launcher {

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

int run_window_stage(WindowStart start) {
    const StartupOptions& options = *start.options;
    auto icon_image = rasterize_svg(assets::icon_svg(), SvgOptions{}, 1.0f);
    if (!icon_image) return fail(icon_image.error());
    WindowOptions window_options;
    window_options.icon =
        IconData{to_straight_alpha(icon_image->pixels), icon_image->width, icon_image->height};
    icon_image->pixels.clear();

    auto create = [&](CreationContext& context) -> std::expected<std::unique_ptr<ShellApp>, std::string> {
        auto app = LauncherApp::create(context, std::move(start.messages), std::move(start.first_message),
                                       options.pipeline, options.on_frame, options.logo_svg);
        if (!app) return std::unexpected(app.error());
        return std::unique_ptr<ShellApp>(std::move(*app));
    };
    auto run = run_window(APP_NAME, window_options, create);
    if (!run) return fail(run.error());
    return 0;
}

}  // namespace zorvan::launcher
