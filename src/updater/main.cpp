// The framework's updater: replaces a portable installation's game folder with a package after the
// launcher has ended, then starts the new launcher.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "updater/apply.hpp"

namespace {

using namespace zorvan::updater;

// Test hooks, harmless elsewhere: a pause per extracted entry and between swap steps, so a test can
// kill the updater midway; and skipping the atomic exchange to exercise the journal.
UpdaterSettings settings_from_environment() {
    UpdaterSettings settings;
    if (const char* pause = std::getenv("ZORVAN_UPDATER_TEST_PAUSE_MS")) {
        long milliseconds = std::strtol(pause, nullptr, 10);
        if (milliseconds > 0 && milliseconds <= 1000) {
            settings.extract.pause_per_entry = std::chrono::milliseconds(milliseconds);
            settings.swap.pause_between_steps = std::chrono::milliseconds(milliseconds);
        }
    }
    if (const char* journal = std::getenv("ZORVAN_UPDATER_TEST_USE_JOURNAL")) {
        settings.swap.use_journal = std::string(journal) == "1";
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto command = parse_command_line(arguments);
    if (!command) {
        std::fprintf(stderr, "updater: %s\n%s", command.error().c_str(), USAGE);
        return EXIT_USAGE;
    }
    if (std::holds_alternative<HelpCommand>(*command)) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (const auto* recover = std::get_if<RecoverCommand>(&*command)) return run_recover(*recover);
    return run_apply(std::get<ApplyCommand>(*command), settings_from_environment());
}
