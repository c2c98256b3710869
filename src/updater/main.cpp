// The framework's updater: replaces a portable installation's game folder with a package after the
// launcher has ended, then starts the new launcher.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/platform.hpp"
#include "updater/apply.hpp"

namespace {

using namespace zorvan::updater;

// Test hooks, harmless elsewhere: pauses per extracted entry and between the swap's steps, so a test
// can kill the updater at any point; and skipping the atomic exchange to exercise the journal.
std::chrono::milliseconds pause_from_environment(const char* name) {
    const char* text = std::getenv(name);
    long milliseconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(milliseconds > 0 && milliseconds <= 1000 ? milliseconds : 0);
}

UpdaterSettings settings_from_environment() {
    UpdaterSettings settings;
    settings.extract.pause_per_entry = pause_from_environment("ZORVAN_UPDATER_TEST_ENTRY_PAUSE_MS");
    settings.swap.pause_between_steps = pause_from_environment("ZORVAN_UPDATER_TEST_SWAP_PAUSE_MS");
    const char* journal = std::getenv("ZORVAN_UPDATER_TEST_USE_JOURNAL");
    settings.swap.use_journal = journal && std::string(journal) == "1";
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    auto command = parse_command_line(zorvan::platform::arguments(argc, argv));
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
