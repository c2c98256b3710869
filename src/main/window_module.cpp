// The window module's entry, looked up by name by run_window_module.
#include <exception>
#include <utility>

#include "startup.hpp"

#ifdef _WIN32
#define ZORVAN_MODULE_EXPORT __declspec(dllexport)
#else
#define ZORVAN_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZORVAN_MODULE_EXPORT int zorvan_window_stage(zorvan::launcher::WindowStart* start) {
    try {
        return zorvan::launcher::run_window_stage(std::move(*start));
    } catch (const std::exception& error) {
        // Exceptions stay on this side of the C boundary.
        return zorvan::launcher::fail(error.what());
    }
}
