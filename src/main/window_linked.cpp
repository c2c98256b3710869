// Windows: the window code is linked into the launcher itself. The portable installation carries
// Zorvan.exe alone in its game folder, and a static executable starts fast enough on that platform.
#include <exception>
#include <utility>

#include "startup.hpp"

namespace zorvan::launcher {

int run_window_module(WindowStart start) {
    try {
        return run_window_stage(std::move(start));
    } catch (const std::exception& error) {
        // As the module's entry does on Linux: an escaped exception is a start-up failure.
        return fail(error.what());
    }
}

}  // namespace zorvan::launcher
