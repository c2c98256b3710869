#pragma once
// Start-up hook: a process started for a lifecycle event (--app-installed, --app-updated,
// --app-obsolete, --app-uninstall, ASCII case ignored) with at least one further argument exits 0.
// Before that, an installation replacement cut off by a kill is completed or rolled back.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/installation.hpp"
#include "framework/replacement.hpp"

namespace zorvan::framework {

// Returns true when `arguments` (without the program path) name a lifecycle event.
bool is_lifecycle_invocation(const std::vector<std::string>& arguments);

// Exits the process with status 0 for a lifecycle invocation; otherwise returns. `executable` is the
// running executable's path, located once by the caller (empty: asked of the OS here).
void run_startup_hook(const std::vector<std::string>& arguments,
                      const std::filesystem::path& executable = {});

// What the start-up does before anything reads the installation: when the installation `layout`
// describes needs recovery, takes the root's lock (waiting only while a journal shows a
// replacement under way) and recovers. A failure is written to standard error; the start-up goes
// on and reports what it then finds.
RecoveryOutcome recover_before_start(const InstallationLayout& layout);

}  // namespace zorvan::framework
