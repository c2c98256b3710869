// The launcher's process entry: the only place the build settings are read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/installation.hpp"
#include "platform/platform.hpp"
#include "startup.hpp"
#include "update/context.hpp"
#include "update/http.hpp"
#include "update/pipeline.hpp"

int main(int argc, char** argv) {
    // Before any thread exists.
    zorvan::update::initialize_http();

    zorvan::update::LauncherContext context;
    context.api_origin = ZORVAN_API_ORIGIN;
    context.release_key = ZORVAN_RELEASE_KEY;
    context.ca_bundle = zorvan::platform::path_from_utf8(ZORVAN_CA_BUNDLE);
    context.updates_path = ZORVAN_UPDATE_PATH;
#ifdef _WIN32
    context.user_agent = "Zorvan/" ZORVAN_VERSION " (Windows)";
#else
    context.user_agent = "Zorvan/" ZORVAN_VERSION " (Linux)";
#endif

    const std::vector<std::string> arguments = zorvan::platform::arguments(argc, argv);
    zorvan::launcher::StartupOptions options;
    // Asked once: the start-up hook and every update attempt locate the installation from this path.
    if (auto executable = zorvan::framework::running_executable()) {
        context.executable_path = *executable;
        options.executable = std::move(*executable);
    }
    options.pipeline = [context](zorvan::update::MessageSender messages) {
        return zorvan::update::run_update_pipeline(context, std::move(messages));
    };
    const int status =
        zorvan::launcher::run_launcher(arguments, options, zorvan::launcher::run_window_module);

    // End at once: a worker still running must not race static destructors or library clean-up.
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(status);
}
