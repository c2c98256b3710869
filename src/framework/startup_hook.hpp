#pragma once
// Start-up hook: a process started for a lifecycle event (--app-installed, --app-updated,
// --app-obsolete, --app-uninstall, ASCII case ignored) with at least one further argument exits 0.
// Before that, an installation replacement cut off by a kill is completed or rolled back.
#include <string>
#include <vector>

namespace zorvan::framework {

// Returns true when `arguments` (without the program path) name a lifecycle event.
bool is_lifecycle_invocation(const std::vector<std::string>& arguments);

// Exits the process with status 0 for a lifecycle invocation; otherwise returns.
void run_startup_hook(const std::vector<std::string>& arguments);

}  // namespace zorvan::framework
