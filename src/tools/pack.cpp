// pack and portable: what a studio publishes and what a player unpacks.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>

#include "framework/delta.hpp"
#include "framework/installation.hpp"
#include "framework/semver.hpp"
#include "platform/platform.hpp"
#include "tools/archive.hpp"
#include "tools/delta.hpp"
#include "tools/tool.hpp"
#include "update/constants.hpp"
#include "update/game_files.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/pipeline.hpp"
#include "update/version.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* PACK_HELP =
    "Usage: zorvan-release pack --game-folder DIR --version V --secret-key FILE --out DIR\n"
    "                           [--platform windows|linux] [--set-current]\n"
    "                           [--delta-from PREVIOUS [--base-version B]]\n"
    "\n"
    "Publishes release V of the game in DIR under the output folder (P: updates/windows or\n"
    "updates/linux, after --platform, which defaults to the system the tool runs on):\n"
    "  P/ZorvanTest-V-full.nupkg   the package: DIR's files and the installation record\n"
    "  P/V.json                    the manifest: version, feed, every file's SHA-256\n"
    "  P/V.json.sig                the manifest's Ed25519 signature (64 bytes)\n"
    "  v1/version                  {\"version\": \"V\"}, only with --set-current; shared by both platforms\n"
    "With --delta-from (a previous game folder or published package of release B, B read from\n"
    "its installation record unless given), also\n"
    "  P/ZorvanTest-V-delta_B.nupkg  what turns B's files into V's package, in the feed too;\n"
    "it is proven to rebuild the package byte for byte with the launcher's own code first.\n"
    "V must be MAJOR.MINOR.PATCH; DIR must hold ZorvanGame.exe and the platform's launcher\n"
    "(windows: Zorvan.exe; linux: Zorvan and its window module libzorvan_window.so), and no\n"
    "symbolic links. The output is checked with the launcher's own rules before anything is\n"
    "moved into place; the same input always gives the same bytes.\n";

constexpr const char* PORTABLE_HELP =
    "Usage: zorvan-release portable --game-folder DIR --version V --out FILE.zip\n"
    "                               [--platform windows|linux] [--updater FILE]\n"
    "\n"
    "Writes the player's portable ZIP: one folder Zorvan holding .portable, the updater program\n"
    "(default: the platform's updater beside zorvan-release, else in the build tree's\n"
    "src/updater/ beside src/tools/), an empty packages/ folder and game/ with DIR's files and\n"
    "the installation record for version V. DIR must hold ZorvanGame.exe and the platform's\n"
    "launcher, as for pack; --platform defaults to the system the tool runs on.\n";

void require_regular(const fs::path& folder, const char* name) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(folder / name, error)))
        rejected("the game folder " + platform::to_utf8(folder) + " has no file " + name);
}

// The launcher the record will name, and what it cannot start without; a folder made for the other
// platform is named as such.
void require_launcher(const fs::path& folder, const TargetPlatform& target) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(folder / platform::path_from_utf8(target.launcher), error))) {
        for (const char* other : {"windows", "linux"}) {
            const TargetPlatform& candidate = target_platform(std::string(other));
            const fs::path other_launcher = folder / platform::path_from_utf8(candidate.launcher);
            if (&candidate != &target && fs::is_regular_file(fs::symlink_status(other_launcher, error)))
                rejected("the game folder " + platform::to_utf8(folder) + " holds " + candidate.launcher +
                         ", not " + target.launcher + ": for a " + other + " release give --platform " + other);
        }
    }
    require_regular(folder, target.launcher);
    if (target.window_module) require_regular(folder, target.window_module);
}

fs::path require_folder(const Arguments& a) {
    fs::path folder = a.require_path("game-folder");
    std::error_code error;
    if (!fs::is_directory(folder, error)) io_error("no such folder: " + platform::to_utf8(folder));
    return folder;
}

// What pack and portable both take, in the order they are checked.
struct GameOptions {
    std::string version;
    fs::path out;
    std::string id;
    fs::path folder;
};

GameOptions game_options(const Arguments& a) {
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    // A package under any other id is one the launcher refuses to install.
    if (a.get("app-id"))
        usage_error("--app-id is gone: the launcher accepts only its own id " + std::string(update::APP_ID) +
                    ", which every package carries");
    return {a.require("version"), a.require_path("out"), std::string(update::APP_ID), require_folder(a)};
}

std::string record_text(const std::string& id, const std::string& version, const char* launcher) {
    auto semver = framework::parse_semver(version);
    if (!semver) rejected("version " + version + " is not a semantic version");
    framework::InstallationRecord record{id, *semver, launcher};
    std::string text = format_installation_record(record);
    auto back = framework::parse_installation_record(text);
    if (!back) rejected("the installation record would be invalid: " + back.error());
    return text;
}

// Temporary outputs that vanish unless published.
struct Staged {
    std::deque<ScratchFile> files;
    fs::path add(const fs::path& final_path) {
        return files.emplace_back(scratch_path_beside(final_path, "tmp")).path();
    }
};

void publish(const fs::path& temporary, const fs::path& final_path) {
    std::error_code error;
    fs::rename(temporary, final_path, error);
    if (error) io_error("cannot move into place " + platform::to_utf8(final_path) + ": " + error.message());
}

void write_plain(const fs::path& path, std::string_view content) {
    std::FILE* file = platform::open_file(path, "wb");
    if (!file) io_error("cannot write " + platform::to_utf8(path));
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) io_error("cannot write " + platform::to_utf8(path));
}

}  // namespace

int command_pack(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(
        args, {"game-folder", "version", "secret-key", "out", "app-id", "delta-from", "base-version", "platform"},
        {"set-current"});
    if (a.help) {
        std::fputs(PACK_HELP, stdout);
        return EXIT_OK;
    }
    const auto [version, out, id, folder] = game_options(a);
    const TargetPlatform& target = target_platform(a.get("platform"));
    SecretKey key = load_secret_key(a.require_path("secret-key"));

    // The launcher requests V exactly as it reads it from the version document.
    const std::string version_document = nlohmann::json{{"version", version}}.dump() + "\n";
    auto server_version = update::parse_version_document(version_document);
    if (!server_version || server_version->to_string() != version)
        rejected("version " + version + " is not MAJOR.MINOR.PATCH (" +
                 (server_version ? std::string() : server_version.error().reason) + ")");

    // Otherwise earlier output would be packed into the next release.
    std::error_code canonical_error;
    const fs::path game_canonical = fs::weakly_canonical(folder, canonical_error);
    const fs::path out_canonical = fs::weakly_canonical(out, canonical_error);
    auto [game_end, out_end] = std::mismatch(game_canonical.begin(), game_canonical.end(),
                                             out_canonical.begin(), out_canonical.end());
    if (!canonical_error && game_end == game_canonical.end())
        rejected("the output folder " + platform::to_utf8(out) + " lies inside the game folder");

    require_regular(folder, update::GAME_EXE);
    // The updater restarts the launcher the record names, so a package without it would strand players.
    require_launcher(folder, target);

    std::vector<ArchiveEntry> entries = collect_folder(folder, "", framework::RECORD_FILE_NAME);
    ArchiveEntry record;
    record.name = framework::RECORD_FILE_NAME;
    record.content = record_text(id, version, target.launcher);
    entries.push_back(std::move(record));

    nlohmann::json files = nlohmann::json::object();
    for (const ArchiveEntry& entry : entries)
        files[entry.name] = entry.source.empty() ? sha256_text(entry.content) : sha256_of_file(entry.source);

    const fs::path releases = out / platform::path_from_utf8(target.updates_path);
    std::error_code error;
    fs::create_directories(releases, error);
    if (error) io_error("cannot create " + platform::to_utf8(releases) + ": " + error.message());
    const std::string file_name = id + "-" + version + "-full.nupkg";
    const fs::path package_path = releases / platform::path_from_utf8(file_name);
    const fs::path manifest_path = releases / platform::path_from_utf8(version + ".json");
    const fs::path signature_path = releases / platform::path_from_utf8(version + ".json.sig");

    Staged staged;
    const fs::path package_temporary = staged.add(package_path);
    write_archive(package_temporary, entries);

    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(package_temporary, size_error);
    if (size_error) io_error("cannot read " + platform::to_utf8(package_temporary));

    nlohmann::json asset = {
        {"PackageId", id},
        {"Version", version},
        {"Type", "full"},
        {"FileName", file_name},
        {"SHA1", sha1_file(package_temporary)},
        {"SHA256", sha256_of_file(package_temporary)},
        {"Size", static_cast<std::uint64_t>(size)},
        {"NotesMarkdown", ""},
        {"NotesHtml", ""},
    };
    nlohmann::json assets = nlohmann::json::array({asset});

    std::unique_ptr<DeltaBase> base;
    fs::path delta_path, delta_temporary;
    DeltaCounts counts;
    if (auto previous = a.get("delta-from")) {
        base = open_delta_base(*previous, a.get("base-version").value_or(""));
        const std::string delta_name = framework::delta_file_name(id, version, base->version);
        if (framework::delta_base_version(delta_name) != base->version || base->version == version)
            rejected("no delta from version " + base->version + " can be named (build metadata?)");
        delta_path = releases / platform::path_from_utf8(delta_name);
        delta_temporary = staged.add(delta_path);
        counts = write_delta(package_temporary, base->folder, base->version, version, delta_temporary);
        prove_delta(delta_temporary, base->folder, base->version, package_temporary);
        const std::uintmax_t delta_size = fs::file_size(delta_temporary, size_error);
        if (size_error) io_error("cannot read " + platform::to_utf8(delta_temporary));
        assets.push_back({
            {"PackageId", id},
            {"Version", version},
            {"Type", "delta"},
            {"FileName", delta_name},
            {"SHA1", sha1_file(delta_temporary)},
            {"SHA256", sha256_of_file(delta_temporary)},
            {"Size", static_cast<std::uint64_t>(delta_size)},
            {"NotesMarkdown", ""},
            {"NotesHtml", ""},
        });
    }

    nlohmann::json manifest_json = {
        {"version", version},
        {"feed", {{"Assets", assets}}},
        {"files", files},
    };
    std::string manifest;
    try {
        manifest = manifest_json.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        rejected("a file name in the game folder is not valid UTF-8");
    }
    if (manifest.size() > update::MANIFEST_LIMIT)
        rejected("the manifest would have " + std::to_string(manifest.size()) +
                 " bytes; the launcher reads at most " + std::to_string(update::MANIFEST_LIMIT));
    const auto signature_bytes = key.sign(manifest);
    const std::string signature(reinterpret_cast<const char*>(signature_bytes.data()),
                                signature_bytes.size());

    // The launcher's own rules, on exactly the bytes that will be served.
    auto verified = update::read_release_manifest(manifest, version);
    if (!verified) rejected("the launcher would refuse this manifest: " + verified.error().reason);
    try {
        update::ReleaseKey release_key = update::decode_release_key(key.public_key_hex());
        if (!update::verify_signature(manifest, signature, release_key))
            io_error("the new signature does not verify");
    } catch (const update::ReleaseKeyFault&) {
        rejected("the secret key gives an unusable public key");
    }
    if (auto checked = update::verify_game_files(package_temporary, verified->files, *server_version); !checked)
        rejected("the launcher would refuse this package: " + checked.error().reason);

    const fs::path manifest_temporary = staged.add(manifest_path);
    const fs::path signature_temporary = staged.add(signature_path);
    write_plain(manifest_temporary, manifest);
    write_plain(signature_temporary, signature);
    publish(package_temporary, package_path);
    if (!delta_temporary.empty()) publish(delta_temporary, delta_path);
    publish(manifest_temporary, manifest_path);
    publish(signature_temporary, signature_path);
    // Last, so a server never names a version whose files are not in place yet.
    if (a.has("set-current")) {
        fs::create_directories(out / "v1", error);
        if (error) io_error("cannot create " + platform::to_utf8(out / "v1") + ": " + error.message());
        const fs::path current = out / "v1" / "version";
        const fs::path current_temporary = staged.add(current);
        write_plain(current_temporary, version_document);
        publish(current_temporary, current);
    }

    std::printf("package   %s (%ju bytes, %zu files)\n", platform::to_utf8(package_path).c_str(), size,
                entries.size());
    if (!delta_path.empty())
        std::printf("delta     %s (%ju bytes from %s: %zu files copied, %zu patched, %zu whole)\n",
                    platform::to_utf8(delta_path).c_str(),
                    static_cast<std::uintmax_t>(fs::file_size(delta_path, size_error)), base->version.c_str(),
                    counts.from_base, counts.patched, counts.literal);
    std::printf("manifest  %s\n", platform::to_utf8(manifest_path).c_str());
    std::printf("signature %s\n", platform::to_utf8(signature_path).c_str());
    if (a.has("set-current"))
        std::printf("current   %s -> %s\n", platform::to_utf8(out / "v1" / "version").c_str(),
                    version.c_str());
    return EXIT_OK;
}

int command_portable(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"game-folder", "version", "out", "app-id", "updater", "platform"});
    if (a.help) {
        std::fputs(PORTABLE_HELP, stdout);
        return EXIT_OK;
    }
    const auto [version, out, id, folder] = game_options(a);
    const TargetPlatform& target = target_platform(a.get("platform"));

    fs::path updater;
    std::error_code error;
    if (auto given = a.get("updater")) {
        updater = platform::path_from_utf8(*given);
        if (!fs::is_regular_file(updater, error))
            io_error("no updater program at " + platform::to_utf8(updater));
    } else {
        auto self = platform::executable_path();
        if (!self) io_error("cannot find zorvan-release's own folder; give --updater");
        // Installed beside the tool, or the build tree's src/updater/ beside its src/tools/.
        const fs::path beside = self->parent_path() / target.updater;
        const fs::path built = self->parent_path().parent_path() / "updater" / target.updater;
        updater = fs::is_regular_file(beside, error) ? beside : built;
        if (!fs::is_regular_file(updater, error))
            io_error("no " + std::string(target.updater) + " at " + platform::to_utf8(beside) + " or " +
                     platform::to_utf8(built) + "; give --updater");
    }

    require_launcher(folder, target);
    require_regular(folder, update::GAME_EXE);

    const std::string top = "Zorvan/";
    std::vector<ArchiveEntry> entries = collect_folder(folder, top + "game/", framework::RECORD_FILE_NAME);
    ArchiveEntry record;
    record.name = top + "game/" + framework::RECORD_FILE_NAME;
    record.content = record_text(id, version, target.launcher);
    entries.push_back(std::move(record));
    ArchiveEntry marker;
    marker.name = top + framework::PORTABLE_FILE_NAME;
    entries.push_back(std::move(marker));
    ArchiveEntry updater_entry;
    updater_entry.name = top + target.updater;
    updater_entry.source = updater;
    updater_entry.mode = 0755;
    entries.push_back(std::move(updater_entry));
    ArchiveEntry packages;
    packages.name = top + framework::PACKAGES_FOLDER_NAME + "/";
    packages.mode = 0755;
    entries.push_back(std::move(packages));

    Staged staged;
    const fs::path temporary = staged.add(fs::absolute(out));
    write_archive(temporary, entries);
    publish(temporary, out);
    std::printf("portable  %s (version %s, %zu entries)\n", platform::to_utf8(out).c_str(), version.c_str(),
                entries.size());
    return EXIT_OK;
}

}  // namespace zorvan::tools
