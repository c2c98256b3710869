#pragma once
// What the launcher's build settings and the OS give the pipeline. Only the launcher's main fills
// it from the build; tests and tools fill it themselves.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvan::update {

struct LauncherContext {
    std::string api_origin;                   // "https://host[:port]", no path, no trailing slash
    std::string release_key;                  // 64 hex digits (a trailing line break is ignored)
    std::filesystem::path ca_bundle;          // extra trust roots; empty: the platform's only
    // This platform's release folder on the origin: packages, manifests and their signatures.
    std::string updates_path = "/updates/windows/";
    // Sent with every request when not empty, so a studio's logs tell launchers apart.
    std::string user_agent;
    // The running executable; empty means ask the OS.
    std::filesystem::path executable_path;
    // Longest silence tolerated while a package streams (the client's per-wait limit).
    std::chrono::seconds download_stall_limit{1800};
};

}  // namespace zorvan::update
