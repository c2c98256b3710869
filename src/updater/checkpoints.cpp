/*
 * Builds the updater's settings from environment variables, with a callback that counts the
 * checkpoints passed, can trace their names and can end the process at a chosen one.
 */
#include "updater/checkpoints.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

struct Points {
    std::string trace;
    long stop = 0;
    long reached = 0;
};

[[noreturn]] void stop_here() {
#ifdef SIGKILL
    std::raise(SIGKILL);
#endif
    std::_Exit(137);
}

}  // namespace

UpdaterSettings checkpoint_settings() {
    UpdaterSettings settings;
    const char* journal = std::getenv("ZORVAN_CHECKPOINT_JOURNAL");
    settings.use_journal = journal && std::string(journal) == "1";
    // Shared, so that copies of the callback keep one count.
    auto points = std::make_shared<Points>();
    if (const char* trace = std::getenv("ZORVAN_CHECKPOINT_TRACE")) points->trace = trace;
    // Unset or without digits leaves 0, which the count, already 1 at the first point, doesn't
    // match.
    if (const char* stop = std::getenv("ZORVAN_CHECKPOINT_STOP"))
        points->stop = std::strtol(stop, nullptr, 10);
    settings.checkpoint = [points](std::string_view name) {
        ++points->reached;
        if (!points->trace.empty()) {
            // Closed again at each point, so the name is written out before stop_here, which
            // flushes nothing.
            if (std::FILE* out = platform::open_file(platform::path_from_utf8(points->trace), "ab")) {
                std::fprintf(out, "%.*s\n", static_cast<int>(name.size()), name.data());
                std::fclose(out);
            }
        }
        if (points->reached == points->stop) stop_here();
    };
    return settings;
}

}  // namespace zorvan::updater
