// The platforms a release can be made for, so one tool on any system publishes both.
#include <string>

#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

constexpr TargetPlatform WINDOWS{"windows", "Zorvan.exe", "updater.exe", nullptr, "updates/windows"};
// The Linux launcher loads its window from a module beside it; without it no update could be shown.
constexpr TargetPlatform LINUX{"linux", "Zorvan", "updater", "libzorvan_window.so", "updates/linux"};

}  // namespace

const TargetPlatform& target_platform(const std::optional<std::string>& name) {
    if (!name) {
#ifdef _WIN32
        return WINDOWS;
#else
        return LINUX;
#endif
    }
    for (const TargetPlatform* platform : {&WINDOWS, &LINUX})
        if (*name == platform->name) return *platform;
    usage_error("--platform must be windows or linux, not " + *name);
}

}  // namespace zorvan::tools
