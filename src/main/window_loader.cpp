// Finds the window module beside the running executable; the launcher executable's only way to a
// window, so the fast path never maps the GUI stack's shared objects.
#include "platform/platform.hpp"
#include "startup.hpp"
#include "update/sentences.hpp"

namespace zorvan::launcher {

namespace {

// A module that will not load means a partly extracted or damaged installation.
int module_failure(const std::string& description) {
    return fail(description + ". " + std::string(update::EXTRACT));
}

}  // namespace

int run_window_module(WindowStart start) {
    auto self = platform::executable_path();
    if (!self) return fail("cannot find the launcher's own path: " + self.error().message());
    const auto path = self->parent_path() / ZORVAN_WINDOW_MODULE_FILE;
    auto module = platform::load_module(path);
    if (!module) return module_failure(module.error());
    auto entry =
        reinterpret_cast<int (*)(WindowStart*)>(platform::module_symbol(*module, WINDOW_STAGE_SYMBOL));
    if (!entry)
        return module_failure(platform::to_utf8(path) + ": no " + WINDOW_STAGE_SYMBOL +
                              " in the window module");
    return entry(&start);
}

}  // namespace zorvan::launcher
