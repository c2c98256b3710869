#pragma once
// Update manager: the located installation, its update check, download step and apply operation.
// Used on one thread (the launcher's update worker).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/command_line.hpp"
#include "framework/delta_route.hpp"
#include "framework/digest.hpp"
#include "framework/installation.hpp"
#include "framework/semver.hpp"
#include "framework/source.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

struct ManagerOptions {
    bool allow_downgrade = false;
};

struct UpdateInfo {
    Asset target;  // the chosen full release
    SemVer target_version;
    // Deltas from the installed version to the target, tried first: one, or a chain through earlier
    // releases; empty when the full package is the cheaper download.
    std::vector<DeltaStep> route = {};
};

// The three failure kinds of the download step.
struct DownloadStepFailure {
    enum class Kind { size_mismatch, checksum_mismatch, other };
    Kind kind = Kind::other;
    std::string detail;  // technical, never shown to a player
};

class UpdateManager {
public:
    // Locates the installation from `executable` (the running executable in production).
    static std::expected<UpdateManager, std::string> create(std::shared_ptr<UpdateSource> source,
                                                            const std::filesystem::path& executable,
                                                            ManagerOptions options = {});
    // On an installation the caller located.
    static UpdateManager create(std::shared_ptr<UpdateSource> source, Installation installation,
                                ManagerOptions options = {});

    bool is_portable() const { return installation_.portable; }
    const std::string& app_id() const { return installation_.record.id; }
    const SemVer& installed_version() const { return installation_.record.version; }
    const Installation& installation() const { return installation_; }
    const std::filesystem::path& packages_folder() const { return installation_.packages_folder; }

    // Error text on failure; nullopt when nothing newer is offered.
    std::expected<std::optional<UpdateInfo>, std::string> check_for_updates();

    // Reuses a complete file under the final name without any call or test. The update's deltas are
    // tried first: each is downloaded in turn, then each rebuilds its package from the one before
    // (the first from the game folder); when any of them is refused, `delta_refused` (if given)
    // receives why, and the full package is downloaded in the same call.
    std::expected<void, DownloadStepFailure> download_update(const UpdateInfo& update,
                                                             const ProgressFn* progress = nullptr,
                                                             std::string* delta_refused = nullptr);

    // Starts the updater (does not wait for it).
    std::expected<void, std::string> apply(const Asset& release, const ApplyRequest& request);

private:
    // Download, size and SHA-256 test, rename; a complete final file is reused untested.
    std::expected<void, DownloadStepFailure> fetch(const Asset& asset, const ProgressFn* progress);
    // The full package built from the installed game and the update's deltas; otherwise why they were
    // refused (the caller falls back to the full package).
    std::expected<void, std::string> build_from_delta(const UpdateInfo& update, const ProgressFn* progress);
    UpdateManager(std::shared_ptr<UpdateSource> source, Installation installation, ManagerOptions options);
    std::shared_ptr<UpdateSource> source_;
    Installation installation_;
    ManagerOptions options_;
};

// Among assets of Type "full" (ASCII case ignored) with a valid SemVer Version, the highest;
// only when it is higher than `installed`. Deltas are ignored.
std::optional<UpdateInfo> choose_update(const Feed& feed, const SemVer& installed);

// The ".partial" path: the final path with its extension replaced.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// What apply starts: the updater in the root with the argument list and its command-line text, working
// directory the root, own session, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT. Fails when the package
// is missing from the packages folder or an argument cannot be written.
std::expected<platform::ProcessStart, std::string> updater_process_start(const Installation& installation,
                                                                         const Asset& release,
                                                                         const ApplyRequest& request);

}  // namespace zorvan::framework
