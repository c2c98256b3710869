#include "framework/manager.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "framework/ascii.hpp"
#include "framework/command_line.hpp"
#include "framework/delta.hpp"
#include "framework/digest.hpp"
#include "framework/stream_digest.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

// The highest full release with a valid version, the first one of equal versions.
std::optional<UpdateInfo> highest_full_release(const Feed& feed) {
    std::optional<UpdateInfo> best;
    for (const Asset& asset : feed) {
        if (!equals_ignoring_ascii_case(asset.type, "full")) continue;
        auto version = parse_semver(asset.version);
        if (!version) continue;
        if (!best || *version > best->target_version) {
            best = UpdateInfo{asset, std::move(*version)};
        }
    }
    return best;
}

std::string describe(const DownloadFailure& failure) {
    if (failure.kind == DownloadFailure::Kind::io) return "I/O failure: " + failure.os_error.message();
    return failure.text;
}

}  // namespace

UpdateManager::UpdateManager(std::shared_ptr<UpdateSource> source, Installation installation,
                             ManagerOptions options)
    : source_(std::move(source)), installation_(std::move(installation)), options_(std::move(options)) {}

std::expected<UpdateManager, std::string> UpdateManager::create(std::shared_ptr<UpdateSource> source,
                                                                const std::filesystem::path& executable,
                                                                ManagerOptions options) {
    auto installation = locate_installation(executable);
    if (!installation) return std::unexpected("cannot locate an installation: " + installation.error());
    return create(std::move(source), std::move(*installation), std::move(options));
}

UpdateManager UpdateManager::create(std::shared_ptr<UpdateSource> source, Installation installation,
                                    ManagerOptions options) {
    if (!source) source = std::make_shared<EmptySource>();
    return UpdateManager(std::move(source), std::move(installation), std::move(options));
}

std::optional<UpdateInfo> choose_update(const Feed& feed, const SemVer& installed) {
    auto best = highest_full_release(feed);
    if (!best || best->target_version <= installed) return std::nullopt;
    return best;
}

std::expected<std::optional<UpdateInfo>, std::string> UpdateManager::check_for_updates() {
    std::optional<Feed> feed = source_->feed();
    if (!feed) return std::unexpected("the update source gave no feed");
    std::optional<UpdateInfo> update;
    if (options_.allow_downgrade) {
        auto best = highest_full_release(*feed);
        if (best && best->target_version != installed_version()) update = std::move(best);
    } else {
        update = choose_update(*feed, installed_version());
    }
    if (update) update->delta = find_delta(*feed, update->target, installation_.record.version.to_string());
    return update;
}

std::filesystem::path partial_path_for(const std::filesystem::path& final_path) {
    std::filesystem::path partial = final_path;
    partial.replace_extension(".partial");
    return partial;
}

std::expected<void, DownloadStepFailure> UpdateManager::fetch(const Asset& asset,
                                                              const ProgressFn* progress) {
    using Kind = DownloadStepFailure::Kind;
    if (!is_plain_file_name(asset.file_name)) {
        return std::unexpected(DownloadStepFailure{Kind::other, "not a plain file name: " + asset.file_name});
    }
    const std::filesystem::path final_path = packages_folder() / platform::path_from_utf8(asset.file_name);
    if (platform::file_kind(final_path) != platform::FileKind::missing) return {};

    if (platform::file_kind(packages_folder()) == platform::FileKind::missing) {
        if (std::error_code error = platform::create_folders(packages_folder())) {
            return std::unexpected(DownloadStepFailure{
                Kind::other,
                "cannot create " + platform::to_utf8(packages_folder()) + ": " + error.message()});
        }
    }
    const std::filesystem::path partial = partial_path_for(final_path);
    StreamDigest streamed;
    DownloadResult downloaded = source_->download(
        asset, partial, progress, [&streamed](std::string_view bytes) { streamed.update(bytes); });
    if (!downloaded) return std::unexpected(DownloadStepFailure{Kind::other, describe(downloaded.error())});

    const auto measured = platform::file_size(partial);
    if (!measured) {
        return std::unexpected(
            DownloadStepFailure{Kind::other, platform::to_utf8(partial) + ": " + measured.error().message()});
    }
    const std::uint64_t size = *measured;
    if (size != asset.size) {
        return std::unexpected(
            DownloadStepFailure{Kind::size_mismatch,
                                "size " + std::to_string(size) + ", expected " + std::to_string(asset.size)});
    }
    // Hashed on the way to disk when the source said what it wrote; read back otherwise.
    auto digest = streamed.hashed() == size ? streamed.finish() : sha256_file(partial);
    if (!digest) {
        return std::unexpected(
            DownloadStepFailure{Kind::other, platform::to_utf8(partial) + ": " + digest.error().message()});
    }
    if (!equals_ignoring_ascii_case(*digest, asset.sha256)) {
        return std::unexpected(DownloadStepFailure{Kind::checksum_mismatch,
                                                   "SHA-256 " + *digest + ", expected " + asset.sha256});
    }
    if (std::error_code renamed = platform::rename_path(partial, final_path)) {
        return std::unexpected(DownloadStepFailure{
            Kind::other, "rename to " + platform::to_utf8(final_path) + ": " + renamed.message()});
    }
    return {};
}

std::expected<void, std::string> UpdateManager::build_from_delta(const UpdateInfo& update,
                                                                 const ProgressFn* progress) {
    using Refused = std::unexpected<std::string>;
    const Asset& delta = *update.delta;
    const Asset& full = update.target;
    if (!is_plain_file_name(full.file_name) || !is_plain_file_name(delta.file_name))
        return Refused("not a plain file name");
    // Not worth its download, and a larger delta than the package could only make more work.
    if (delta.size >= full.size) return Refused("the delta is not smaller than the full package");
    const std::filesystem::path delta_path = packages_folder() / platform::path_from_utf8(delta.file_name);
    const std::filesystem::path final_path = packages_folder() / platform::path_from_utf8(full.file_name);
    const std::filesystem::path partial = partial_path_for(final_path);
    // The delta is spent either way, and a damaged one must not be reused by the next attempt.
    struct Cleanup {
        std::filesystem::path delta, delta_partial, partial;
        ~Cleanup() {
            platform::remove_file(delta);
            platform::remove_file(delta_partial);
            platform::remove_file(partial);
        }
    } cleanup{delta_path, partial_path_for(delta_path), partial};
    if (auto fetched = fetch(delta, progress); !fetched)
        return Refused("download: " + fetched.error().detail);
    // The rebuild is bounded by the full asset itself: its version, size and SHA-256 must be the
    // delta's before anything is written, and the output never grows past the asset's size.
    auto digest = apply_delta(delta_path, installation_.game_folder, installation_.record.version.to_string(),
                              delta_target_of(full), partial);
    if (!digest) return Refused(std::move(digest.error()));
    // The same tests as for a downloaded package: size, then SHA-256 against the full asset.
    if (platform::file_size(partial) != full.size) return Refused("the rebuilt package has another size");
    if (!equals_ignoring_ascii_case(*digest, full.sha256)) return Refused("the rebuilt package differs");
    if (std::error_code renamed = platform::rename_path(partial, final_path))
        return Refused("rename: " + renamed.message());
    return {};
}

std::expected<void, DownloadStepFailure> UpdateManager::download_update(const UpdateInfo& update,
                                                                        const ProgressFn* progress,
                                                                        std::string* delta_refused) {
    const std::filesystem::path final_path =
        packages_folder() / platform::path_from_utf8(update.target.file_name);
    if (update.delta && is_plain_file_name(update.target.file_name) &&
        platform::file_kind(final_path) == platform::FileKind::missing) {
        // Any fault of the delta, a thrown one included, falls back to the full package.
        std::expected<void, std::string> built;
        try {
            built = build_from_delta(update, progress);
        } catch (const std::exception& error) {
            built = std::unexpected(std::string("the delta step stopped: ") + error.what());
        } catch (...) {
            built = std::unexpected(std::string("the delta step stopped"));
        }
        if (built) return {};
        if (delta_refused) *delta_refused = std::move(built.error());
    }
    return fetch(update.target, progress);
}

std::expected<platform::ProcessStart, std::string> updater_process_start(const Installation& installation,
                                                                         const Asset& release,
                                                                         const ApplyRequest& request) {
    if (!is_plain_file_name(release.file_name))
        return std::unexpected("not a plain file name: " + release.file_name);
    const std::filesystem::path package =
        installation.packages_folder / platform::path_from_utf8(release.file_name);
    if (platform::file_kind(package) == platform::FileKind::missing) {
        return std::unexpected("the package is missing: " + platform::to_utf8(package));
    }
    platform::ProcessStart start;
    start.program = installation.updater;
    start.arguments =
        build_updater_arguments(package, installation.root, installation.packages_folder, request);
    auto text = build_command_line(start.program, start.arguments);
    if (!text) return std::unexpected(text.error());
    start.windows_command_line = std::move(*text);
    start.working_directory = installation.root;
    start.own_session = true;
    start.hide_window = true;
    start.unicode_environment = true;
    return start;
}

std::expected<void, std::string> UpdateManager::apply(const Asset& release, const ApplyRequest& request) {
    auto start = updater_process_start(installation_, release, request);
    if (!start) return std::unexpected(start.error());
    auto started = platform::start_process(*start);
    if (!started) {
        return std::unexpected("cannot start " + platform::to_utf8(start->program) + ": " +
                               started.error().message());
    }
    return {};
}

}  // namespace zorvan::framework
