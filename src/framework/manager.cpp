/*
 * Takes an update from the feed to a started updater. A check picks a release and plans a route of
 * deltas to it; the download step tries that route first and falls back to the full package; apply
 * then starts the updater on the package in the packages folder. Downloads and the final rebuild
 * are written under a partial name and renamed only after their size and SHA-256 match, so the
 * final name marks a finished package. The source, the installation and the options are set at
 * creation and shared by the steps.
 */
#include "framework/manager.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <thread>

#include "framework/ascii.hpp"
#include "framework/command_line.hpp"
#include "framework/delta.hpp"
#include "framework/digest.hpp"
#include "framework/installation.hpp"
#include "framework/package.hpp"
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
        // One unreadable version drops that asset, not the whole feed.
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
    // The check and the download step dereference source_ without a test, so a null source is
    // replaced here.
    if (!source) source = std::make_shared<EmptySource>();
    return UpdateManager(std::move(source), std::move(installation), std::move(options));
}

// Comparing the highest release is enough: if it is not newer, no other is. With 1.2.0 installed,
// a feed of 1.1.0 and 1.2.0 gives nothing, while one that adds 1.3.0 gives 1.3.0.
std::optional<UpdateInfo> choose_update(const Feed& feed, const SemVer& installed) {
    auto best = highest_full_release(feed);
    if (!best || best->target_version <= installed) return std::nullopt;
    return best;
}

std::expected<std::optional<UpdateInfo>, std::string> UpdateManager::check_for_updates() {
    std::optional<Feed> feed = source_->feed();
    // No feed at all is an error; a feed with nothing suitable is a success that holds an empty
    // optional. Callers have to test both levels.
    if (!feed) return std::unexpected("the update source gave no feed");
    std::optional<UpdateInfo> update;
    // With downgrades allowed, any difference from the installed version counts: 2.0.0 installed
    // and 1.9.0 as the feed's highest offers 1.9.0. The highest release is still the one taken, so
    // an older one is not offered while a newer one is listed.
    if (options_.allow_downgrade) {
        auto best = highest_full_release(*feed);
        if (best && best->target_version != installed_version()) update = std::move(best);
    } else {
        update = choose_update(*feed, installed_version());
    }
    // Planned from the same feed as the target, so both describe one state of the source. An empty
    // route sends download_update straight to the full package.
    if (update)
        update->route = plan_delta_route(*feed, update->target, installation_.record.version.to_string());
    return update;
}

// Replaces the extension rather than adding one: "app-full.nupkg" becomes "app-full.partial".
// Names that differ only in their extension therefore share a partial path, a clash
// build_from_delta tests for.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path) {
    std::filesystem::path partial = final_path;
    partial.replace_extension(".partial");
    return partial;
}

// Brings one asset, full or delta, into the packages folder: download to the partial path, compare
// size, compare SHA-256, rename. The order matters, because later steps take the final name as
// proof that the earlier ones were done.
std::expected<void, DownloadStepFailure> UpdateManager::fetch(const Asset& asset,
                                                              const ProgressFn* progress) {
    using Kind = DownloadStepFailure::Kind;
    // The name comes from the feed and is about to be joined to a folder, so it must not carry
    // separators or "..".
    if (!is_plain_file_name(asset.file_name)) {
        return std::unexpected(DownloadStepFailure{Kind::other, "not a plain file name: " + asset.file_name});
    }
    const std::filesystem::path final_path = packages_folder() / platform::path_from_utf8(asset.file_name);
    // Anything already under the final name ends the step as a success, with no download and no
    // hash. Code that needs a fresh copy must remove the old one first, as build_from_delta does.
    if (platform::file_kind(final_path) != platform::FileKind::missing) return {};

    if (platform::file_kind(packages_folder()) == platform::FileKind::missing) {
        if (std::error_code error = platform::create_folders(packages_folder())) {
            return std::unexpected(DownloadStepFailure{
                Kind::other,
                "cannot create " + platform::to_utf8(packages_folder()) + ": " + error.message()});
        }
    }
    const std::filesystem::path partial = partial_path_for(final_path);
    // Fed by the callback during the download. The lambda holds a reference to it, so the source
    // must not call back after download returns.
    StreamDigest streamed;
    DownloadResult downloaded = source_->download(
        asset, partial, progress, [&streamed](std::string_view bytes) { streamed.update(bytes); });
    if (!downloaded) return std::unexpected(DownloadStepFailure{Kind::other, describe(downloaded.error())});

    // Measured on disk instead of taken from the source, so the tests below concern what was
    // really written.
    const auto measured = platform::file_size(partial);
    if (!measured) {
        return std::unexpected(
            DownloadStepFailure{Kind::other, platform::to_utf8(partial) + ": " + measured.error().message()});
    }
    // Used twice: against the asset's size and against the number of bytes hashed on the way. If
    // the callback saw 300 bytes of a 1000-byte file, the streamed digest covers only a part, and
    // the file is read back instead.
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
    // Hex digits may come in either case in the feed, while sha256_file writes lowercase.
    if (!equals_ignoring_ascii_case(*digest, asset.sha256)) {
        return std::unexpected(DownloadStepFailure{Kind::checksum_mismatch,
                                                   "SHA-256 " + *digest + ", expected " + asset.sha256});
    }
    // Both paths lie in the packages folder, so this is a change of name, not a copy.
    if (std::error_code renamed = platform::rename_path(partial, final_path)) {
        return std::unexpected(DownloadStepFailure{
            Kind::other, "rename to " + platform::to_utf8(final_path) + ": " + renamed.message()});
    }
    return {};
}

namespace {

// Where a chain of deltas keeps each intermediate package and its unpacked tree, the base of the next
// step: inside the packages folder, removed after every attempt (and before, after a crash).
constexpr const char* CHAIN_FOLDER = "chain";

// Writes a package's files below a fresh folder as the package reader hands them over, so the next
// delta reads exactly what an installation of that release would hold.
class TreeWriter final : public PackageVisitor {
public:
    explicit TreeWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<void, std::string> directory(const PackageEntry& entry) override {
        return made(folder_ / entry.destination);
    }
    // A file's parent folders are made here too, so it does not matter whether their own entries
    // came earlier. The "x" in the mode refuses an existing file, so two entries with one
    // destination end in an error instead of the second replacing the first.
    std::expected<std::unique_ptr<ContentSink>, std::string> content(const PackageEntry& entry) override {
        const std::filesystem::path path = folder_ / entry.destination;
        if (auto parent = made(path.parent_path()); !parent) return std::unexpected(parent.error());
        std::FILE* out = platform::open_file(path, "wbx");
        if (!out)
            return std::unexpected("cannot create " + platform::to_utf8(path) + ": " + std::strerror(errno));
        return std::make_unique<Sink>(path, out);
    }

private:
    // Owns the open stream. finish() closes it and reports the outcome; the destructor closes it
    // only when the reader gave up before that.
    class Sink final : public ContentSink {
    public:
        Sink(std::filesystem::path path, std::FILE* out) : path_(std::move(path)), out_(out) {}
        ~Sink() override {
            if (out_) std::fclose(out_);
        }
        std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
            if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return failed();
            return {};
        }
        std::expected<void, std::string> finish() override {
            // Closing writes out what is still buffered, so a full disk may show up only here. The
            // pointer is cleared before the result is tested, because the stream is gone even
            // after a failed close and must not be closed again.
            const int closed = std::fclose(out_);
            out_ = nullptr;
            if (closed != 0) return failed();
            return {};
        }

    private:
        std::unexpected<std::string> failed() const {
            return std::unexpected("cannot write " + platform::to_utf8(path_) + ": " + std::strerror(errno));
        }
        std::filesystem::path path_;
        std::FILE* out_;
    };

    std::expected<void, std::string> made(const std::filesystem::path& folder) const {
        if (std::error_code error = platform::create_folders(folder))
            return std::unexpected("cannot create " + platform::to_utf8(folder) + ": " + error.message());
        return {};
    }

    std::filesystem::path folder_;
};

// Names the step a refusal comes from, when there are several.
std::string step_name(std::size_t index, std::size_t steps) {
    // A single delta needs no prefix; index 0 of 3 gives "delta 1 of 3: ".
    if (steps == 1) return {};
    return "delta " + std::to_string(index + 1) + " of " + std::to_string(steps) + ": ";
}

// Two assets are the same when name, size and hash agree; the version and type are not compared.
bool same_asset(const Asset& a, const Asset& b) {
    return a.file_name == b.file_name && a.size == b.size && equals_ignoring_ascii_case(a.sha256, b.sha256);
}

}  // namespace

// Rebuilds the full package from the installed files and a chain of deltas, leaving it under its
// final name. The route must not be empty, since its last step is read at once; download_update
// sees to that. A refusal is text for the caller, who can still download the full package.
std::expected<void, std::string> UpdateManager::build_from_delta(const UpdateInfo& update,
                                                                 const ProgressFn* progress) {
    using Refused = std::unexpected<std::string>;
    const std::vector<DeltaStep>& route = update.route;
    const Asset& full = update.target;
    if (route.size() > MAX_DELTA_STEPS)
        return Refused("more than " + std::to_string(MAX_DELTA_STEPS) + " deltas");
    // Otherwise the chain could rebuild some other release correctly and store it under the
    // update's name.
    if (!same_asset(route.back().result, full)) return Refused("the deltas do not end at the update");
    if (!is_plain_file_name(full.file_name)) return Refused("not a plain file name");
    for (const DeltaStep& step : route)
        if (!is_plain_file_name(step.delta.file_name) || !is_plain_file_name(step.result.file_name))
            return Refused("not a plain file name");
    // Not worth their download, and deltas larger than the package could only make more work.
    const auto bytes = route_bytes(route);
    // Equality refuses as well: deltas of 60 and 40 bytes against a package of 100 save nothing. A
    // missing total is refused in the same way.
    if (!bytes || *bytes >= full.size)
        return Refused(route.size() == 1 ? "the delta is not smaller than the full package"
                                         : "the deltas together are not smaller than the full package");
    const std::filesystem::path final_path = packages_folder() / platform::path_from_utf8(full.file_name);
    const std::filesystem::path partial = partial_path_for(final_path);
    const std::filesystem::path chain = packages_folder() / CHAIN_FOLDER;
    // The deltas are spent either way, and a damaged one must not be reused by the next attempt.
    struct Cleanup {
        std::vector<std::filesystem::path> files;
        std::filesystem::path chain;
        // Runs on each return below and when an exception passes through. After a success the
        // partial file has already been renamed, and final_path is not in the list, so the
        // finished package stays. Failures to remove are ignored; the next attempt tests for
        // leftovers itself.
        ~Cleanup() {
            for (const auto& file : files) platform::remove_file(file);
            platform::remove_tree(chain);
        }
    } cleanup{{partial}, chain};
    std::vector<std::filesystem::path> deltas;
    for (const DeltaStep& step : route) {
        deltas.push_back(packages_folder() / platform::path_from_utf8(step.delta.file_name));
        // The delta and its partial both go on the list before anything is downloaded, so a
        // download that stops half-way is cleared too.
        cleanup.files.push_back(deltas.back());
        cleanup.files.push_back(partial_path_for(deltas.back()));
    }
    // One file per delta: a second step must never take the first one's file as its own download.
    std::set<std::filesystem::path> distinct(cleanup.files.begin(), cleanup.files.end());
    // With two deltas the list holds five paths: the package's partial and two for each delta. The
    // final path makes six, and a smaller set means that two of them are equal.
    distinct.insert(final_path);
    if (distinct.size() != cleanup.files.size() + 1) return Refused("two files of the deltas share a name");
    // A leftover of a stopped attempt is not trusted: every delta is downloaded and tested afresh.
    for (const auto& file : cleanup.files) {
        if (platform::entry_kind(file) == platform::EntryKind::missing) continue;
        // Needed because fetch accepts an existing file under the final name without testing it. A
        // file that cannot be removed therefore stops the attempt.
        if (std::error_code removed = platform::remove_file(file))
            return Refused("cannot remove " + platform::to_utf8(file) + ": " + removed.message());
    }
    if (std::error_code removed = platform::remove_tree(chain))
        return Refused("cannot remove " + platform::to_utf8(chain) + ": " + removed.message());

    // Each delta like any package (its own progress, size and SHA-256 test), all before any rebuild.
    for (std::size_t i = 0; i < route.size(); ++i)
        if (auto fetched = fetch(route[i].delta, progress); !fetched)
            return Refused(step_name(i, route.size()) + "download: " + fetched.error().detail);

    // The base of the current step. It starts as the installed game folder, which is only read,
    // and moves on to the unpacked tree of each intermediate release; base_version moves with it.
    std::filesystem::path base = installation_.game_folder;
    std::string base_version = installation_.record.version.to_string();
    for (std::size_t i = 0; i < route.size(); ++i) {
        const DeltaStep& step = route[i];
        const bool last = i + 1 == route.size();
        const std::string name = step_name(i, route.size());
        // Intermediate packages go to "1.nupkg", "2.nupkg" and so on in the chain folder. The last
        // one goes to the partial path next to its final name, ready for the rename.
        const std::filesystem::path out =
            last ? partial
                 : chain / platform::path_from_utf8(std::to_string(i + 1) + std::string(PACKAGE_SUFFIX));
        if (!last) {
            if (std::error_code error = platform::create_folders(chain))
                return Refused("cannot create " + platform::to_utf8(chain) + ": " + error.message());
        }
        // The rebuild is bounded by the signed full asset of its release: its version, size and
        // SHA-256 must be the delta's before anything is written, and the output never grows past
        // the asset's size.
        auto digest = apply_delta(deltas[i], base, base_version, delta_target_of(step.result), out);
        if (!digest) return Refused(name + digest.error());
        // The same tests as for a downloaded package: size, then SHA-256 against the full asset.
        if (platform::file_size(out) != step.result.size)
            return Refused(name + "the rebuilt package has another size");
        if (!equals_ignoring_ascii_case(*digest, step.result.sha256))
            return Refused(name + "the rebuilt package differs");
        // The delta is spent, and removing it now frees its space before the next tree is
        // unpacked; the cleanup then finds nothing left of it.
        platform::remove_file(deltas[i]);
        // The last package is not unpacked, because no delta follows that would need its files.
        if (last) break;
        // The next delta's base: this package's files, read by the launcher's own package reader.
        const std::filesystem::path tree = chain / platform::path_from_utf8(std::to_string(i + 1));
        auto version = parse_semver(step.result.version);
        if (!version) return Refused(name + "the release " + step.result.version + " has no version");
        TreeWriter writer(tree);
        // The reader gets the installation's id and the version of this step's release, not that
        // of the final update.
        auto record = read_package(out, PackageOptions{installation_.record.id, *version}, writer);
        if (!record)
            return Refused(name + "the rebuilt package cannot be unpacked: " + record.error().reason);
        platform::remove_file(out);
        // On the first step the base is the installed game itself, which must not be deleted. From
        // the second on it is the previous tree: with three deltas, tree 1 goes once tree 2 is
        // complete.
        if (i > 0) platform::remove_tree(base);
        base = tree;
        base_version = step.result.version;
    }
    // Reached only after the last rebuild passed its size and hash tests. If the rename fails, the
    // cleanup removes the partial file and the caller falls back.
    if (std::error_code renamed = platform::rename_path(partial, final_path))
        return Refused("rename: " + renamed.message());
    return {};
}

// Success means that the target is present under its final name, however it got there.
// delta_refused may be null; it is written only when deltas were tried and failed, so it can hold
// text even though the call succeeds through the full package.
std::expected<void, DownloadStepFailure> UpdateManager::download_update(const UpdateInfo& update,
                                                                        const ProgressFn* progress,
                                                                        std::string* delta_refused) {
    const std::filesystem::path final_path =
        packages_folder() / platform::path_from_utf8(update.target.file_name);
    // What a stopped chain left behind goes with the next download step, whichever way it goes.
    if (platform::entry_kind(packages_folder() / CHAIN_FOLDER) != platform::EntryKind::missing)
        platform::remove_tree(packages_folder() / CHAIN_FOLDER);
    // Deltas are tried only while the package is still absent. An unsuitable file name skips them
    // too and is left for fetch, which reports it as a DownloadStepFailure.
    if (!update.route.empty() && is_plain_file_name(update.target.file_name) &&
        platform::file_kind(final_path) == platform::FileKind::missing) {
        // Any fault of the deltas, a thrown one included, falls back to the full package.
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
    // Reached with no route, after refused deltas, or with the package already there; in the last
    // case fetch returns without downloading.
    return fetch(update.target, progress);
}

// Only describes the process, so the caller decides when it starts. The package must already be in
// the packages folder, which means download_update comes first.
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
    // Built from the program and arguments set above, so it must follow both; a later change to
    // either would leave the two forms of the command apart.
    auto text = build_command_line(start.program, start.arguments);
    if (!text) return std::unexpected(text.error());
    start.windows_command_line = std::move(*text);
    // The root, not the game folder: Windows will not rename or delete a folder that is a running
    // process's working directory.
    start.working_directory = installation.root;
    start.own_session = true;
    start.hide_window = true;
    start.unicode_environment = true;
    return start;
}

// Returns as soon as the updater has started, without waiting for it. Success therefore says
// nothing about whether the update was installed.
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
