// The framework's updater: replaces a portable installation's game folder with a package after the
// launcher has ended, then starts the launcher again.
#include <cstdio>
#include <string>
#include <variant>

#include "platform/platform.hpp"
#include "updater/apply.hpp"
#ifdef ZORVAN_UPDATER_CHECKPOINTS
#include "updater/checkpoints.hpp"
#endif

int main(int argc, char** argv) {
    using namespace zorvan::updater;
    const std::vector<std::string> arguments = zorvan::platform::arguments(argc, argv);
    auto command = parse_command_line(arguments);
    if (!command) {
        std::fprintf(stderr, "updater: %s\n%s", command.error().c_str(), USAGE);
        return EXIT_USAGE;
    }
    if (std::holds_alternative<HelpCommand>(*command)) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    UpdaterSettings settings;
#ifdef ZORVAN_UPDATER_CHECKPOINTS
    settings = checkpoint_settings();
#endif
    if (const auto* recover = std::get_if<RecoverCommand>(&*command)) return run_recover(*recover, settings);
    return run_apply(std::get<ApplyCommand>(*command), settings);
}
