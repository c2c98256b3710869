#include "update/pipeline.hpp"

#include <memory>
#include <string>

#include "framework/manager.hpp"
#include "framework/refusal_note.hpp"
#include "framework/replacement.hpp"
#include "framework/update_failure.hpp"
#include "platform/platform.hpp"
#include "update/constants.hpp"
#include "update/game_files.hpp"
#include "update/http.hpp"
#include "update/launch.hpp"
#include "update/manifest.hpp"
#include "update/release_source.hpp"
#include "update/version.hpp"

namespace zorvan::update {

namespace {

void status(const MessageSender& messages, std::string text) {
    messages.send(WorkerMessage{WorkerMessage::Status{std::move(text)}});
}

bool is_plain_file(const std::filesystem::path& path) {
    return platform::file_kind(path) == platform::FileKind::regular;
}

// A step's own failure, its reason prefixed with the step's name.
std::unexpected<Failure> from(std::string_view step, Failure failure) {
    failure.reason.insert(0, step);
    return std::unexpected(std::move(failure));
}

}  // namespace

PipelineResult run_update_pipeline(const LauncherContext& context, MessageSender messages) {
    // 1. Client.
    auto client = build_http_client(context);
    if (!client) return fail(REACH, client.error());

    // 2. Where the launcher lies: game folder and installation root, by the framework's one rule.
    std::filesystem::path launcher = context.executable_path;
    if (launcher.empty()) {
        auto reported = framework::running_executable();
        if (!reported) return fail(EXTRACT, reported.error());
        launcher = std::move(*reported);
    }
    auto layout = framework::locate_layout(launcher);
    if (!layout) return fail(EXTRACT, "locate: " + layout.error());
    const std::filesystem::path& game_folder = layout->game_folder;
    const std::filesystem::path& root = layout->root;

    // 3. Layout, checked by the launcher itself: a folder named like the marker does not count.
    if (!layout->portable) return fail(EXTRACT, "no marker file in " + platform::to_utf8(root));
    if (!is_plain_file(game_folder / GAME_EXE))
        return fail(EXTRACT, "no game in " + platform::to_utf8(game_folder));

    // 4-7. The installation's record.
    auto installation = framework::read_installation(*layout);
    if (!installation) return fail(EXTRACT, "locate: " + installation.error());
    if (installation->record.id != APP_ID) return fail(EXTRACT, "application id " + installation->record.id);
    const framework::SemVer installed = installation->record.version;

    // An updater that could not apply restarted us: say so once instead of handing over again.
    if (auto failed = framework::take_update_failure(root / PACKAGES_DIR))
        return fail(failed->out_of_space ? INTERRUPTED : EXTRACT,
                    "the updater could not apply " + failed->package);

    // 8. Server version.
    auto server = fetch_server_version(**client);
    if (!server) return from("version: ", std::move(server.error()));

    // 9-10. Equal: start the game. Newer: refuse.
    if (installed == *server) {
        auto launched = launch_game(game_folder);
        if (!launched) return fail(EXTRACT, "game: " + launched.error());
        return {};
    }
    if (installed > *server) return fail(OLDER, "installed is newer");

    // 11. An update is needed.
    const std::string version = server->to_string();
    status(messages, std::string(PREPARING) + version + std::string(ELLIPSIS));

    // 12-13. Manifest and signature; any failure means the release is not published yet.
    const std::string manifest_address = client.value()->updates_address() + version + ".json";
    auto manifest = get_limited(**client, manifest_address, MANIFEST_LIMIT);
    if (!manifest) return fail(NOT_YET, "manifest: " + manifest.error().reason);
    auto signature = get_limited(**client, manifest_address + ".sig", SIGNATURE_LIMIT);
    if (!signature) return fail(NOT_YET, "signature: " + signature.error().reason);

    // 14. Signature and rules.
    const ReleaseKey key = decode_release_key(context.release_key);
    auto verified = verify_release_manifest(*manifest, *signature, key, version);
    if (!verified) return from("manifest: ", std::move(verified.error()));
    manifest->clear();
    manifest->shrink_to_fit();
    ExpectedFiles expected = std::move(verified->files);

    // 15. The update manager on our source.
    auto source = std::make_shared<ReleaseSource>(messages, std::move(verified->assets), *client);
    auto manager = framework::UpdateManager::create(source, std::move(*installation));

    // 16-17. The framework chooses; it must choose exactly the server's version.
    auto update = manager.check_for_updates();
    if (!update) return fail(NOT_YET, "update check: " + update.error());
    if (!update->has_value()) return fail(NOT_YET, "no update offered");
    const framework::UpdateInfo& found = **update;
    if (found.target.version != version) return fail(NOT_YET, "chosen release is " + found.target.version);

    // 18. Where the package must end up.
    const std::filesystem::path package =
        root / PACKAGES_DIR / platform::path_from_utf8(found.target.file_name);

    // A root too deep for the package's longest path could never be updated: say so before the download.
    {
        std::vector<std::filesystem::path> entries;
        entries.reserve(expected.size());
        for (const auto& listed : expected) entries.push_back(platform::path_from_utf8(listed.first));
        if (auto room = framework::package_fits_root(root, entries); !room)
            return fail(EXTRACT, "installation root: " + room.error());
    }

    // One attempt owns the packages folder at a time, so another launcher never takes its download.
    platform::create_folders(root / PACKAGES_DIR);  // the lock below says what is wrong
    auto owner = platform::try_lock_exclusive(root / PACKAGES_DIR);
    if (!owner) return fail(EXTRACT, "packages folder: " + owner.error().message());
    if (!*owner) return fail(INTERRUPTED, "another attempt owns the packages folder");

    // 19. Download, with progress from our source. The launcher keeps no log: why a delta was refused
    // is left for the updater's, each attempt in place of the last.
    framework::clear_delta_refusals(root / PACKAGES_DIR);
    std::string delta_refused;
    auto downloaded = manager.download_update(found, nullptr, &delta_refused);
    if (!delta_refused.empty()) framework::leave_delta_refusals(root / PACKAGES_DIR, {delta_refused});
    if (!downloaded) {
        using Kind = framework::DownloadStepFailure::Kind;
        Kind kind = downloaded.error().kind;
        if (kind == Kind::size_mismatch || kind == Kind::checksum_mismatch)
            return fail(VERIFY, "download: " + downloaded.error().detail);
        return fail(INTERRUPTED, "download: " + downloaded.error().detail);
    }

    // 20. Every game file, against the signed list. A package that fails is never reused.
    status(messages, std::string(VERIFYING_GAME_FILES));
    auto files_ok = verify_game_files(package, std::move(expected), *server);
    if (!files_ok) {
        platform::remove_file(package);
        return from("game files: ", std::move(files_ok.error()));
    }

    // 21. The server must still want this version.
    auto again = fetch_server_version(**client);
    if (!again) return from("version again: ", std::move(again.error()));
    if (*again != *server) return fail(NOT_YET, "server version changed");

    // 22. Hand over.
    status(messages, std::string(APPLYING_UPDATE));
    auto applied = apply_update(manager, found.target);
    if (!applied) return fail(EXTRACT, "apply: " + applied.error());
    return {};
}

}  // namespace zorvan::update
