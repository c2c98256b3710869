// pack and portable: what a studio publishes and what a player unpacks.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "framework/ascii.hpp"
#include "framework/delta.hpp"
#include "framework/delta_route.hpp"
#include "framework/installation.hpp"
#include "framework/semver.hpp"
#include "platform/platform.hpp"
#include "tools/archive.hpp"
#include "tools/delta.hpp"
#include "tools/progress.hpp"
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

// Builds a release, or the player's ZIP, in a staging folder and moves it into place once it is
// complete. command_pack checks its options, then hashes and packs the game folder, builds and
// proves a delta for each given base, borrows earlier deltas through earlier_chain, signs the
// manifest and runs the launcher's checks on the staged bytes. What it makes is held in a list of
// Output entries, whose order is also the order of publishing. The staged files are compared with
// the published ones before the first move, so a refusal leaves the published files as they were.
// command_portable shares the folder checks, the record text and the staging, but makes one
// archive with no manifest or signature.
constexpr const char* PACK_HELP =
    "Usage: zorvan-release pack --game-folder DIR --version V --secret-key FILE --out DIR\n"
    "                           [--platform windows|linux] [--public-key HEX] [--set-current]\n"
    "                           [--delta-from PREVIOUS]... [--base-version B]\n"
    "                           [--force] [--dry-run] [--json]\n"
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
    "--delta-from may be given once per base; --base-version only with a single one. The feed\n"
    "then also lists the deltas earlier releases published in P that lead to V (each with the\n"
    "full package it rebuilds), so a player several releases behind updates by deltas alone:\n"
    "only from manifests this key signed, and only files whose size and SHA-256 match.\n"
    "V must be MAJOR.MINOR.PATCH; DIR must hold ZorvanGame.exe and the platform's launcher\n"
    "(windows: Zorvan.exe; linux: Zorvan and its window module libzorvan_window.so), and no\n"
    "symbolic links. The output is checked with the launcher's own rules before anything is\n"
    "moved into place; the same input always gives the same bytes.\n"
    "\n"
    "Everything is written in OUT/.zorvan-release-tmp/ first (removed again on every way out, also\n"
    "when stopped) and moved into place only once all of the release is complete, in a safe upload\n"
    "order: package and delta, manifest, signature, v1/version last.\n"
    "\n"
    "Options:\n"
    "  --public-key HEX  the build's ZORVAN_RELEASE_KEY: refuses a secret key that does not match it\n"
    "  --set-current     points v1/version at V; refused when V is older than the current version\n"
    "  --force           replaces a published V whose bytes would change, and lets --set-current\n"
    "                    move backwards\n"
    "  --dry-run         builds and checks everything, says what it would write, writes nothing\n"
    "  --json            prints what was written (paths, sizes, SHA-256) as one JSON document\n"
    "\n"
    "A published version is never changed: players may be downloading it. Re-packing the same input\n"
    "is a no-op; anything else needs a new version. Rollback is a fix with a higher version: the\n"
    "launcher never downgrades, so moving v1/version backwards would leave every player on a newer\n"
    "version unable to start.\n"
    "Progress is shown on standard error when it is a terminal.\n";

constexpr const char* PORTABLE_HELP =
    "Usage: zorvan-release portable --game-folder DIR --version V --out FILE.zip\n"
    "                               [--platform windows|linux] [--updater FILE] [--json]\n"
    "\n"
    "Writes the player's portable ZIP: one folder Zorvan holding .portable, the updater program\n"
    "(default: the platform's updater beside zorvan-release, else in the build tree's\n"
    "src/updater/ beside src/tools/), an empty packages/ folder and game/ with DIR's files and\n"
    "the installation record for version V. DIR must hold ZorvanGame.exe and the platform's\n"
    "launcher, as for pack; --platform defaults to the system the tool runs on. With --json, what\n"
    "was written (path, size, SHA-256) is printed as one JSON document.\n";

// symlink_status does not follow links, so a link to a proper file is refused as well. A missing
// file gives a not-found status rather than an exception, and both cases end in the same message.
void require_regular(const fs::path& folder, const char* name) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(folder / platform::path_from_utf8(name), error)))
        rejected("the game folder " + platform::to_utf8(folder) + " has no file " + name);
}

// The launcher the record will name, and what it cannot start without; a folder made for the other
// platform is named as such.
void require_launcher(const fs::path& folder, const TargetPlatform& target) {
    std::error_code error;
    // The other platform is looked at just when this launcher is absent, so a folder that holds
    // both launchers passes for either platform.
    if (!fs::is_regular_file(fs::symlink_status(folder / platform::path_from_utf8(target.launcher), error))) {
        for (const char* other : {"windows", "linux"}) {
            // The test below compares addresses, so it relies on target_platform returning the
            // same object for one platform each time.
            const TargetPlatform& candidate = target_platform(std::string(other));
            const fs::path other_launcher = folder / platform::path_from_utf8(candidate.launcher);
            if (&candidate != &target && fs::is_regular_file(fs::symlink_status(other_launcher, error)))
                rejected("the game folder " + platform::to_utf8(folder) + " holds " + candidate.launcher +
                         ", not " + target.launcher + ": for a " + other + " release give --platform " +
                         other);
        }
    }
    // Reached also when neither launcher was found, and then gives the plain "has no file"
    // message. window_module may be null, for a platform whose launcher needs no such file.
    require_regular(folder, target.launcher);
    if (target.window_module) require_regular(folder, target.window_module);
}

fs::path require_folder(const Arguments& a) {
    fs::path folder = a.require_path("game-folder");
    std::error_code error;
    // This check follows links, unlike require_regular: the game folder itself may be reached
    // through one.
    if (!fs::is_directory(folder, error)) io_error("no such folder: " + platform::to_utf8(folder));
    return folder;
}

// What pack and portable both take, in the order they are checked.
struct GameOptions {
    // Both commands unpack this struct by position as version, out, id, folder. Swapping two
    // members of the same type would still compile and would mix up their values.
    std::string version;
    fs::path out;
    std::string id;
    fs::path folder;
};

// Before parsing, so the removed option gets its reason rather than "unknown option".
void refuse_removed_options(const std::vector<std::string>& args) {
    // A package under any other id is one the launcher refuses to install.
    for (const std::string& arg : args)
        if (arg == "--app-id" || arg.starts_with("--app-id="))
            usage_error("--app-id is gone: the launcher accepts only its own id " +
                        std::string(update::APP_ID) + ", which every package carries");
}

GameOptions game_options(const Arguments& a) {
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    // A braced list is evaluated from left to right, so a missing --version is reported before a
    // missing --out, and the folder is looked at last.
    return {a.require("version"), a.require_path("out"), std::string(update::APP_ID), require_folder(a)};
}

// Makes the installation record's text and parses it again before handing it out, so a record that
// the framework's own parser refuses stops the run instead of going into an archive.
std::string record_text(const std::string& id, const std::string& version, const char* launcher) {
    auto semver = framework::parse_semver(version);
    if (!semver) rejected("version " + version + " is not a semantic version");
    framework::InstallationRecord record{id, *semver, launcher};
    std::string text = format_installation_record(record);
    auto back = framework::parse_installation_record(text);
    if (!back) rejected("the installation record would be invalid: " + back.error());
    return text;
}

void publish(const fs::path& temporary, const fs::path& final_path) {
    // A rename, not a copy: the staging folder lies inside the output folder, or beside the ZIP
    // for portable, so source and target are normally on one file system and the data is not
    // written twice.
    if (std::error_code error = platform::rename_path(temporary, final_path))
        io_error("cannot move into place " + platform::to_utf8(final_path) + ": " + error.message());
}

void write_plain(const fs::path& path, std::string_view content) {
    // Binary mode matters: with "w" Windows would turn each line feed into CR LF, and the manifest
    // on disk would no longer be the bytes that were signed.
    std::FILE* file = platform::open_file(path, "wb");
    if (!file) io_error("cannot write " + platform::to_utf8(path));
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose stands first so that it runs even after a short write. Buffered data may reach the
    // disk just then, so its result counts as much as fwrite's. Empty content passes, as 0 bytes
    // asked for and 0 written are equal.
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) io_error("cannot write " + platform::to_utf8(path));
}

std::uint64_t size_of(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) io_error("cannot read " + platform::to_utf8(file) + ": " + error.message());
    return size;
}

// The same bytes in both files.
bool same_bytes(const fs::path& a, const fs::path& b) {
    // The cheap test first: different sizes settle the answer without reading either file. size_of
    // throws if one of them cannot be read, so both have to exist when this is called.
    if (size_of(a) != size_of(b)) return false;
    std::FILE* x = platform::open_file(a, "rb");
    std::FILE* y = platform::open_file(b, "rb");
    // With a file that did not open, the loop is skipped, and the failure test after it reports
    // the error.
    bool same = x && y;
    std::vector<char> p(1 << 20), q(1 << 20);
    // Reads both files in blocks of 1 MiB (1 << 20 bytes). Two equal files of 2.5 MiB take passes
    // of 1, 1 and 0.5 MiB and then one that reads 0 bytes and ends the loop with same still true.
    // Different lengths in one pass mean different content or a read error, which ferror tells
    // apart afterwards.
    while (same) {
        const std::size_t got = std::fread(p.data(), 1, p.size(), x);
        same =
            std::fread(q.data(), 1, q.size(), y) == got && std::equal(p.begin(), p.begin() + got, q.begin());
        if (got == 0) break;
    }
    // A read error is reported as such and not as a difference, since command_pack would take a
    // difference for changed release bytes. It is worked out before the files are closed, because
    // ferror needs them open.
    const bool failed = (x && std::ferror(x)) || (y && std::ferror(y)) || !x || !y;
    if (x) std::fclose(x);
    if (y) std::fclose(y);
    if (failed) io_error("cannot compare " + platform::to_utf8(a) + " with " + platform::to_utf8(b));
    return same;
}

// Earlier tool versions left ".NAME.tmp-PID" files (and libzip's ".XXXXXX" beside them) when stopped.
void remove_old_scratch_files(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    // Cleaning is a courtesy: a folder that does not exist yet, as before the first release, is
    // simply passed over.
    if (!names) return;
    for (const fs::path& leaf : *names) {
        const std::string text = platform::to_utf8(leaf);
        const auto tag = text.rfind(".tmp-");
        // The name must start with a dot and have something before the tag; ".tmp-123" itself
        // gives tag 0 and stays.
        if (!text.starts_with(".") || tag == std::string::npos || tag == 0) continue;
        std::string_view rest = std::string_view(text).substr(tag + 5);
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0) continue;
        // Two shapes pass. For ".a.zip.tmp-123" the rest is "123", all digits. For
        // ".a.zip.tmp-123.Ab3xYz" digits is 3 and the rest has 10 characters, which is 3 + 7 for
        // the dot and six more. Other endings are left alone, as they may be somebody's own files.
        if (digits != std::string_view::npos && (rest.size() != digits + 7 || rest[digits] != '.')) continue;
        if (platform::entry_kind(folder / leaf) == platform::EntryKind::regular)
            platform::remove_file(folder / leaf);
    }
}

// An output folder this run made: removed again when the run put nothing into it.
struct MadeFolder {
    // Empty unless command_pack found the output folder missing and set it, so a folder that was
    // there before is left alone even when it is empty.
    fs::path path;
    ~MadeFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);  // only when empty
    }
};

// One file of a release, staged, then compared with what is published.
struct Output {
    // The kind is more than a label: command_pack exempts "current" from the rule that published
    // bytes do not change, since that document is meant to move on.
    std::string kind;  // package, delta, manifest, signature, current
    fs::path final_path;
    fs::path staged;
    std::string name;  // under the output folder, "/" separators: its URL path
    std::uint64_t size = 0;
    std::string sha256;
    std::string details;     // for the human line
    bool unchanged = false;  // published already with these bytes
};

std::string relative_name(const fs::path& out, const fs::path& file) {
    // Worked out from the two paths alone, without the file system, so it also serves for files
    // that are not in place yet.
    return platform::to_generic_utf8(file.lexically_relative(out));
}

// The current version, when the output folder names one.
std::optional<framework::SemVer> current_version(const fs::path& document) {
    // A missing document means no current version, so there is nothing to move backwards from. One
    // that is there but unreadable stops the run, because the comparison could not be made.
    if (platform::entry_kind(document) == platform::EntryKind::missing) return std::nullopt;
    auto current = update::parse_version_document(read_file(document, 4096));
    if (!current)
        rejected(platform::to_utf8(document) + " does not hold a version the launcher reads (" +
                 current.error().reason + "); give --force to replace it");
    return *current;
}

// Reports the outputs after publishing, or instead of it on a dry run. An unchanged file is called
// unchanged in both cases, so a dry run names as "would write" just what a real run would move.
void print_outputs(const std::vector<Output>& outputs, const std::vector<framework::Asset>& chain,
                   const std::string& version, bool dry_run, bool json) {
    if (json) {
        nlohmann::json files = nlohmann::json::array();
        for (const Output& output : outputs)
            files.push_back({{"kind", output.kind},
                             {"path", platform::to_utf8(output.final_path)},
                             {"name", output.name},
                             {"size", output.size},
                             {"sha256", output.sha256},
                             {"action", output.unchanged ? "unchanged"
                                        : dry_run        ? "would write"
                                                         : "written"}});
        nlohmann::json listed = nlohmann::json::array();
        // Borrowed deltas are listed apart from the files, because this run neither wrote nor
        // moved them.
        for (const framework::Asset& delta : chain) listed.push_back(delta.file_name);
        std::printf(
            "%s\n",
            nlohmann::json{{"version", version}, {"dry_run", dry_run}, {"files", files}, {"chain", listed}}
                .dump(2)
                .c_str());
        return;
    }
    if (dry_run) std::printf("dry run: nothing is written\n");
    for (const Output& output : outputs) {
        std::string label = output.kind;
        // Pads to 9 characters, the length of "signature", so that the paths line up: "delta" gets
        // four spaces. The max keeps a longer kind from being cut.
        label.resize(std::max<std::size_t>(label.size(), 9), ' ');
        std::printf("%s%s %s%s%s\n", dry_run && !output.unchanged ? "would write " : "", label.c_str(),
                    platform::to_utf8(output.final_path).c_str(), output.details.c_str(),
                    output.unchanged ? " (unchanged)" : "");
    }
    for (const framework::Asset& delta : chain)
        std::printf("chain     %s (published with %s, listed in this feed)\n", delta.file_name.c_str(),
                    delta.version.c_str());
}

nlohmann::json asset_json(const framework::Asset& asset) {
    // The same keys as the entries command_pack builds for its own files, so borrowed and new
    // assets look alike in the feed.
    return {{"PackageId", asset.package_id},
            {"Version", asset.version},
            {"Type", asset.type},
            {"FileName", asset.file_name},
            {"SHA1", asset.sha1},
            {"SHA256", asset.sha256},
            {"Size", asset.size},
            {"NotesMarkdown", asset.notes_markdown},
            {"NotesHtml", asset.notes_html}};
}

// What earlier releases published in this folder lend V's feed so that players several releases
// behind reach V by deltas alone: their deltas (each step's base is the release before it), and the
// full assets of the releases a chain passes through, whose signed size and SHA-256 bound each
// step's rebuild. Only what leads to V within the launcher's step limit, only from manifests this
// key signed, and only files whose published size and SHA-256 are checked here.
struct EarlierChain {
    // deltas and fulls go into the new feed; skipped goes to standard error and does not stop the
    // release.
    std::vector<framework::Asset> deltas;  // by target, then base
    std::vector<framework::Asset> fulls;   // by version
    std::vector<std::string> skipped;      // why a manifest or a file was left out
};

// Works in three stages. It gathers candidate assets from the verified manifests of releases
// before V, walks back from V's own bases to find how many steps each version needs, and then
// keeps the deltas that fit the step limit together with the full assets of their targets. File
// contents are hashed when the walk first needs them, so a delta that leads nowhere costs no
// reading.
EarlierChain earlier_chain(const fs::path& releases, const framework::SemVer& version,
                           const std::vector<std::string>& own_bases, const update::ReleaseKey& key) {
    using framework::SemVer;
    EarlierChain chain;
    auto names = platform::list_folder(releases);
    // No release folder yet: nothing can be lent, which is no error.
    if (!names) return chain;
    std::map<std::string, framework::Asset> deltas;         // by file name
    // A list, because several manifests can describe the same release's package: its own and those
    // of later releases that borrowed it.
    std::map<SemVer, std::vector<framework::Asset>> fulls;  // candidates by release
    // Sorted because the first description of a delta wins below, and the first full asset whose
    // file checks wins later. In listing order the choice, and with it the signed manifest, could
    // differ between systems.
    std::sort(names->begin(), names->end());
    for (const fs::path& leaf : *names) {
        const std::string name = platform::to_utf8(leaf);
        if (!name.ends_with(".json")) continue;
        const std::string text_version = name.substr(0, name.size() - 5);
        auto release = framework::parse_semver(text_version);
        // Strictly earlier releases alone: V's own manifest, present when V is packed again, is
        // left out, so the second run does not feed on the first. The text comparison drops file
        // names that spell a version in another way.
        if (!release || !(*release < version) || release->to_string() != text_version) continue;
        const fs::path manifest_path = releases / leaf;
        const fs::path signature_path = releases / platform::path_from_utf8(name + ".sig");
        // Without a signature the manifest cannot be tied to this key. It is noted and skipped, so
        // the new release still goes out, with a shorter chain at worst.
        if (platform::entry_kind(signature_path) != platform::EntryKind::regular) {
            chain.skipped.push_back(name + " has no signature");
            continue;
        }
        const std::string manifest = read_file(manifest_path, update::MANIFEST_LIMIT + 1);
        const std::string signature = read_file(signature_path, 4096);
        auto verified = update::verify_release_manifest(manifest, signature, key, text_version);
        if (!verified) {
            chain.skipped.push_back(name + ": " + verified.error().reason);
            continue;
        }
        for (const framework::Asset& asset : verified->assets) {
            auto target = framework::parse_semver(asset.version);
            // The target is judged by the entry and not by the manifest it came from, since a feed
            // carries borrowed entries of other releases too.
            if (!target || !(*target < version)) continue;
            if (framework::equals_ignoring_ascii_case(asset.type, "full")) {
                fulls[*target].push_back(asset);
            } else if (framework::equals_ignoring_ascii_case(asset.type, "delta")) {
                // Forward steps only, so a chain always moves towards V.
                auto base_text = framework::delta_base_version(asset.file_name);
                // The base is read from the file name. A delta whose name gives no readable base,
                // or a base not below its target, is dropped; a delta seen in an earlier manifest
                // is kept as first seen.
                auto base = base_text ? framework::parse_semver(*base_text) : std::nullopt;
                if (base && *base < *target) deltas.try_emplace(asset.file_name, asset);
            }
        }
    }

    // The published file is the one the feed describes.
    std::map<std::string, bool> checked;  // by file name
    // Compares the kind, the size and then the SHA-256, the cheapest first. The answer is stored
    // by file name, so a file is hashed at most once and its reason appears once in skipped,
    // however often the walk asks.
    auto published = [&](const framework::Asset& asset) {
        // The entry starts as false and is turned to true at the very end, so each failing branch
        // just has to note its reason.
        auto [at, fresh] = checked.try_emplace(asset.file_name, false);
        if (!fresh) return at->second;
        const fs::path file = releases / platform::path_from_utf8(asset.file_name);
        std::error_code error;
        if (platform::entry_kind(file) != platform::EntryKind::regular) {
            chain.skipped.push_back(asset.file_name + " is missing");
        } else if (fs::file_size(file, error) != asset.size || error) {
            chain.skipped.push_back(asset.file_name + " has another size than its feed says");
        } else if (!framework::equals_ignoring_ascii_case(sha256_of_file(file), asset.sha256)) {
            chain.skipped.push_back(asset.file_name + " has another SHA-256 than its feed says");
        } else {
            at->second = true;
        }
        return at->second;
    };
    // The release's full asset a step into it is held to: the first one whose file checks.
    std::map<SemVer, std::optional<framework::Asset>> bound;
    // The result is cached even when no candidate checks, so the search is not repeated. The
    // returned reference stays valid while other releases are added, since a std::map does not
    // move its elements.
    auto full_of = [&](const SemVer& release) -> const std::optional<framework::Asset>& {
        auto [at, fresh] = bound.try_emplace(release);
        if (fresh)
            for (const framework::Asset& asset : fulls[release])
                if (published(asset)) {
                    at->second = asset;
                    break;
                }
        return at->second;
    };

    // Steps from each release to V, walking back from V's own deltas. A delta is kept when its
    // release reaches V in fewer than the launcher's number of steps: the launcher weighs the routes
    // by their bytes, so every such delta may be on the cheapest one.
    std::map<std::string, std::size_t> steps;  // by version text
    // Maps a version to the fewest delta steps found so far from it to V. V itself needs 0, and a
    // base with a delta made in this run needs 1.
    steps[version.to_string()] = 0;
    for (const std::string& base : own_bases) steps.try_emplace(base, 1);
    auto usable = [&](const framework::Asset& delta) {
        // A target that is not in steps has no known way to V, at least not yet. The map lookups
        // come first and the file checks last, so the costly hashing is left to deltas that could
        // count. A target at the limit is refused, as one more step would exceed it.
        auto to = steps.find(delta.version);
        return to != steps.end() && to->second < framework::MAX_DELTA_STEPS &&
               full_of(*framework::parse_semver(delta.version)) && published(delta);
    };
    // Repeats until a whole pass changes nothing, as the map's order by file name is not the order
    // of the chain. Say V is 1.4.0 with own base 1.3.0, and deltas lead from 1.1.0 to 1.2.0 and
    // from 1.2.0 to 1.3.0. Pass one finds 1.2.0 at 2 steps, pass two finds 1.1.0 at 3, limit
    // permitting, and pass three changes nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [file_name, asset] : deltas) {
            if (!usable(asset)) continue;
            const std::size_t via = steps[asset.version] + 1;
            auto [from, fresh] = steps.try_emplace(*framework::delta_base_version(file_name), via);
            // Just a shorter way replaces a known one. Counts therefore go down and not up, which
            // is what makes the loop end.
            if (!fresh && from->second <= via) continue;
            from->second = via;
            grew = true;
        }
    }
    // Chosen after the walk and not during it, because a target's step count can still fall in a
    // later pass and bring a delta within the limit.
    std::set<std::string> kept;
    for (const auto& [file_name, asset] : deltas)
        if (usable(asset)) kept.insert(file_name);
    std::set<SemVer> through;
    for (const auto& [file_name, asset] : deltas) {
        if (!kept.contains(file_name)) continue;
        chain.deltas.push_back(asset);
        // Collects the targets and not the bases: a player already has the base installed, while
        // the target is what a step rebuilds and has to be measured against.
        through.insert(*framework::parse_semver(asset.version));
    }
    std::sort(
        chain.deltas.begin(), chain.deltas.end(), [](const framework::Asset& a, const framework::Asset& b) {
            auto key = [](const framework::Asset& asset) {
                // Parsed versions rather than text, so a delta into 1.9.0 comes before one into
                // 1.10.0. The parses cannot fail here, since gathering kept just the deltas whose
                // target and base both parse.
                return std::pair(*framework::parse_semver(asset.version),
                                 *framework::parse_semver(*framework::delta_base_version(asset.file_name)));
            };
            return key(a) < key(b);
        });
    // The value is present: usable demanded a checked full asset for the target of each kept
    // delta.
    for (const SemVer& release : through) chain.fulls.push_back(*full_of(release));
    return chain;
}

}  // namespace

int command_pack(const std::vector<std::string>& args) {
    // The lists are the options that take one value, the flags, and the option that may be
    // repeated.
    Arguments a = parse_arguments(
        args, {"game-folder", "version", "secret-key", "out", "base-version", "public-key", "platform"},
        {"set-current", "force", "dry-run", "json"}, {"delta-from"});
    if (a.help) {
        std::fputs(PACK_HELP, stdout);
        return EXIT_OK;
    }
    const auto [version, out, id, folder] = game_options(a);
    const TargetPlatform& target = target_platform(a.get("platform"));
    const std::vector<std::string> delta_froms = a.all("delta-from");
    // One version for several bases would be a guess: each of them names its own in its record.
    if (a.get("base-version") && delta_froms.size() != 1)
        usage_error("--base-version goes with exactly one --delta-from");
    const bool force = a.has("force");
    const bool dry_run = a.has("dry-run");
    std::optional<std::array<unsigned char, 32>> build_key;
    if (auto given = a.get("public-key")) {
        build_key = parse_hex32(*given);
        if (!build_key) usage_error("--public-key needs 64 hex digits");
    }
    // The key is read before the long work starts, so a wrong key file fails at once.
    SecretKey key = load_secret_key(a.require_path("secret-key"));
    // A key the launcher was not built with gives every player VERIFY.
    if (build_key && *build_key != key.public_key())
        rejected("the secret key's public key is " + key.public_key_hex() + ", not the build's key " +
                 framework::to_hex(*build_key) + " given with --public-key");

    // The launcher requests V exactly as it reads it from the version document.
    const std::string version_document = nlohmann::json{{"version", version}}.dump() + "\n";
    // Parsing the document and writing the version back must give V again, so a version in another
    // spelling is refused. The same string is what --set-current later writes, so the served
    // document is the one checked here.
    auto server_version = update::parse_version_document(version_document);
    if (!server_version || server_version->to_string() != version)
        rejected("version " + version + " is not MAJOR.MINOR.PATCH (" +
                 (server_version ? std::string() : server_version.error().reason) + ")");

    // Otherwise earlier output would be packed into the next release.
    std::error_code canonical_error;
    // weakly_canonical resolves the part of a path that exists, which is needed because the output
    // folder may not be there yet.
    const fs::path game_canonical = fs::weakly_canonical(folder, canonical_error);
    const fs::path out_canonical = fs::weakly_canonical(out, canonical_error);
    // Compares component by component. With /g/game and /g/game/out the game path is used up, so
    // the output lies inside; with /g/game and /g/game2/out "game" and "game2" differ, where a
    // plain text prefix would have matched. Giving the same folder twice is refused as well.
    auto [game_end, out_end] = std::mismatch(game_canonical.begin(), game_canonical.end(),
                                             out_canonical.begin(), out_canonical.end());
    if (!canonical_error && game_end == game_canonical.end())
        rejected("the output folder " + platform::to_utf8(out) + " lies inside the game folder");

    require_regular(folder, update::GAME_EXE);
    // The updater restarts the launcher the record names, so a package without it would strand players.
    require_launcher(folder, target);

    const fs::path current_path = out / "v1" / "version";
    // The document is read just when it is about to be replaced under the rule, so an unreadable
    // one does not hinder a pack without --set-current. An equal version passes, which lets the
    // same release be packed again.
    if (a.has("set-current") && !force) {
        // The launcher never downgrades: players on a newer version would be told OLDER.
        if (auto current = current_version(current_path); current && *server_version < *current)
            rejected("the current version is " + current->to_string() + "; --set-current " + version +
                     " would move it backwards, and every player on a newer version could no longer start. "
                     "Roll back with a fix published as a higher version (or give --force)");
    }

    watch_for_stops();
    // The order of these three matters: they are destroyed in reverse, so the staging folder goes
    // first, then the lock, and the output folder is tried last, when it can be empty again.
    MadeFolder made;
    std::optional<platform::ExclusiveLock> lock;
    std::unique_ptr<StagingFolder> staging;
    if (dry_run) {
        // A dry run stages under the system's temporary folder and leaves the output folder alone,
        // so it takes no lock. The process id keeps two dry runs apart.
        staging = std::make_unique<StagingFolder>(
            fs::temp_directory_path() /
            platform::path_from_utf8("zorvan-release-dry-run-" +
                                     std::to_string(platform::current_process_id())));
    } else {
        // Noted before the folder is created, since afterwards a new one could not be told from
        // one that was there already.
        if (platform::entry_kind(out) == platform::EntryKind::missing) made.path = out;
        if (std::error_code error = platform::create_folders(out))
            io_error("cannot create " + platform::to_utf8(out) + ": " + error.message());
        // Two runs into one folder would remove each other's staged files.
        auto locked = platform::try_lock_exclusive(out);
        // Two different failures: the outer result says the lock could not be tried, the inner one
        // that another process holds it.
        if (!locked) io_error("cannot lock " + platform::to_utf8(out) + ": " + locked.error().message());
        if (!*locked) io_error("another zorvan-release is writing to " + platform::to_utf8(out));
        lock = std::move(**locked);
        staging = std::make_unique<StagingFolder>(out / STAGING_FOLDER_NAME);
        // Done under the lock, so no second run of this command is at work in the folder while
        // leftovers are removed.
        remove_old_scratch_files(out / platform::path_from_utf8(target.updates_path));
        remove_old_scratch_files(out / "v1");
    }
    const fs::path& stage = staging->path();

    std::vector<ArchiveEntry> entries = collect_folder(folder, "", framework::RECORD_FILE_NAME);
    // The record exists as text and not as a file. Its empty source is how the size sum and the
    // hashing below tell it from entries that are read from disk.
    ArchiveEntry record;
    record.name = framework::RECORD_FILE_NAME;
    record.content = record_text(id, version, target.launcher);
    entries.push_back(std::move(record));

    std::uint64_t input_bytes = 0;
    for (const ArchiveEntry& entry : entries) input_bytes += entry.source.empty() ? 0 : size_of(entry.source);
    // A json object keeps its keys sorted, so the manifest does not depend on the order in which
    // the folder was collected.
    nlohmann::json files = nlohmann::json::object();
    {
        Progress hashing("hashing the files", input_bytes);
        for (const ArchiveEntry& entry : entries)
            files[entry.name] = entry.source.empty() ? sha256_text(entry.content)
                                                     : digest_file(entry.source, &hashing).sha256;
        hashing.finish();
    }

    const fs::path releases = out / platform::path_from_utf8(target.updates_path);
    const std::string file_name = id + "-" + version + "-full.nupkg";
    std::vector<Output> outputs;
    // The capacity covers the largest case: package, manifest, signature and current make 4, plus
    // one per base. With two bases that is 6 entries, so the vector does not reallocate while
    // package and the later references are in use.
    outputs.reserve(4 + delta_froms.size());  // references to its elements stay valid
    // The order of the calls is the order in which files are moved into place at the end, so a new
    // kind of output has to be added at the right point.
    auto add_output = [&](std::string kind, const fs::path& final_path, const fs::path& staged) -> Output& {
        Output& output = outputs.emplace_back();
        output.kind = std::move(kind);
        output.final_path = final_path;
        output.staged = staged;
        output.name = relative_name(out, final_path);
        return output;
    };

    Output& package = add_output("package", releases / platform::path_from_utf8(file_name),
                                 stage / platform::path_from_utf8(file_name));
    framework::PackageWriteResult package_digests;
    {
        Progress packing("packing", input_bytes);
        // The size and the hashes come back with the written archive and go straight into the feed
        // entry.
        package_digests = write_archive(package.staged, entries, &packing, true);
        packing.finish();
    }
    package.size = package_digests.size;
    package.sha256 = package_digests.sha256;
    package.details =
        " (" + std::to_string(package.size) + " bytes, " + std::to_string(entries.size()) + " files)";

    nlohmann::json asset = {
        {"PackageId", id},       {"Version", version},           {"Type", "full"},
        {"FileName", file_name}, {"SHA1", package_digests.sha1}, {"SHA256", package.sha256},
        {"Size", package.size},  {"NotesMarkdown", ""},          {"NotesHtml", ""},
    };
    nlohmann::json assets = nlohmann::json::array({asset});

    // One delta per base, each written and proven on its own; a base unpacked from a package goes
    // before the next one is opened.
    std::vector<std::string> own_bases;
    for (const std::string& previous : delta_froms) {
        // An empty version tells open_delta_base that none was given. The returned object owns the
        // unpacked folder, if there is one, and must live until the proof is done.
        auto base = open_delta_base(previous, a.get("base-version").value_or(""));
        // A folder the publisher named directly leaves temporary empty and is not registered, so a
        // stop does not delete the publisher's own files.
        if (!base->temporary.empty()) remove_on_stop(base->temporary);
        const std::string delta_name = framework::delta_file_name(id, version, base->version);
        // The base version travels in the file name alone, so reading it back must give exactly
        // the same text; a version that the name cannot carry is refused. A delta from V to itself
        // is refused here too.
        if (framework::delta_base_version(delta_name) != base->version || base->version == version)
            rejected("no delta from version " + base->version + " can be named (build metadata?)");
        // The same base twice would give two outputs with one path, the second overwriting the
        // first in the staging folder.
        if (std::find(own_bases.begin(), own_bases.end(), base->version) != own_bases.end())
            usage_error("--delta-from names version " + base->version + " twice");
        own_bases.push_back(base->version);
        // Index, not reference: outputs may grow.
        const std::size_t delta_index = outputs.size();
        add_output("delta", releases / platform::path_from_utf8(delta_name),
                   stage / platform::path_from_utf8(delta_name));
        const fs::path delta_staged = outputs[delta_index].staged;
        DeltaCounts counts;
        {
            Progress building("building the delta from " + base->version, 0);
            // outputs[0] is the staged package, added before the loop, so the delta leads to the
            // bytes of this run and not to a published file.
            counts = write_delta(outputs[0].staged, base->folder, base->version, version, delta_staged);
            building.finish();
        }
        {
            Progress proving("proving the delta", 0);
            // Rebuilds the package from the delta and holds it to the SHA-256 found while packing.
            // A mismatch throws, so a delta that fails does not get into the feed.
            prove_delta(delta_staged, base->folder, base->version, outputs[0].staged,
                        outputs[0].sha256);
            proving.finish();
        }
        Output& delta = outputs[delta_index];
        delta.size = size_of(delta_staged);
        FileDigests delta_digests;
        {
            Progress hashing("hashing the delta", delta.size);
            delta_digests = digest_file(delta_staged, &hashing, true);
            hashing.finish();
        }
        delta.sha256 = delta_digests.sha256;
        // Puts the three ways a file can travel into the human line: taken from the base, patched,
        // or sent whole.
        delta.details = " (" + std::to_string(delta.size) + " bytes from " + base->version + ": " +
                        std::to_string(counts.from_base) + " files copied, " +
                        std::to_string(counts.patched) + " patched, " + std::to_string(counts.literal) +
                        " whole)";
        assets.push_back({
            {"PackageId", id},
            {"Version", version},
            {"Type", "delta"},
            {"FileName", delta_name},
            {"SHA1", delta_digests.sha1},
            {"SHA256", delta.sha256},
            {"Size", delta.size},
            {"NotesMarkdown", ""},
            {"NotesHtml", ""},
        });
    }

    // Earlier releases' deltas and packages that lead here, so players several releases behind need
    // no full download; they stay where they were published.
    EarlierChain chain;
    // Without a delta into V no chain can end here: the walk in earlier_chain starts from these
    // bases, so it would find nothing.
    if (!own_bases.empty()) {
        try {
            // Looks in the published folder, not in the staging folder, since borrowed files have
            // to be there already to be downloaded.
            chain = earlier_chain(releases, *framework::parse_semver(version), own_bases,
                                  update::decode_release_key(key.public_key_hex()));
        } catch (const update::ReleaseKeyFault&) {
            rejected("the secret key gives an unusable public key");
        }
        // Borrowed entries keep the Version of their own release, which is how a reader of the
        // feed, such as the list command, tells them from V's own.
        for (const framework::Asset& asset : chain.deltas) assets.push_back(asset_json(asset));
        for (const framework::Asset& asset : chain.fulls) assets.push_back(asset_json(asset));
        for (const std::string& why : chain.skipped)
            std::fprintf(stderr, "not lent to the feed for players further behind: %s\n", why.c_str());
    }

    nlohmann::json manifest_json = {
        {"version", version},
        {"feed", {{"Assets", assets}}},
        {"files", files},
    };
    std::string manifest;
    try {
        // dump throws when a string is not valid UTF-8, and file names are the strings here that
        // come from outside. The resulting text is what is signed, hashed and written, so it must
        // not be changed after this point.
        manifest = manifest_json.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        rejected("a file name in the game folder is not valid UTF-8");
    }
    // Long file lists and many borrowed entries make the manifest grow, so the limit is tested on
    // the finished text, before signing.
    if (manifest.size() > update::MANIFEST_LIMIT)
        rejected("the manifest would have " + std::to_string(manifest.size()) +
                 " bytes; the launcher reads at most " + std::to_string(update::MANIFEST_LIMIT));
    const auto signature_bytes = key.sign(manifest);
    // The signature file holds the 64 raw bytes, neither hex digits nor a line feed, hence a
    // string built with an explicit length.
    const std::string signature(reinterpret_cast<const char*>(signature_bytes.data()),
                                signature_bytes.size());

    // The launcher's own rules, on exactly the bytes that will be served.
    auto verified = update::read_release_manifest(manifest, version);
    if (!verified) rejected("the launcher would refuse this manifest: " + verified.error().reason);
    try {
        update::ReleaseKey release_key = update::decode_release_key(key.public_key_hex());
        // A failure here is reported as an internal error and not as rejected input, because key
        // and manifest have passed their checks by now.
        if (!update::verify_signature(manifest, signature, release_key))
            io_error("the new signature does not verify");
    } catch (const update::ReleaseKeyFault&) {
        rejected("the secret key gives an unusable public key");
    }
    {
        Progress checking("checking the package", 0);
        // Compares the staged package with the hashes parsed back from the manifest. The files
        // were read once for hashing and again for packing, so one that changed in between shows
        // up here instead of at the players.
        if (auto checked = update::verify_game_files(outputs[0].staged, verified->files, *server_version);
            !checked)
            rejected("the launcher would refuse this package: " + checked.error().reason);
        checking.finish();
    }

    const std::string manifest_file = version + ".json";
    // Added after the package and the deltas, so the manifest is moved once the files it names are
    // in place.
    Output& manifest_output = add_output("manifest", releases / platform::path_from_utf8(manifest_file),
                                         stage / platform::path_from_utf8(manifest_file));
    write_plain(manifest_output.staged, manifest);
    manifest_output.size = manifest.size();
    manifest_output.sha256 = sha256_text(manifest);
    Output& signature_output =
        add_output("signature", releases / platform::path_from_utf8(manifest_file + ".sig"),
                   stage / platform::path_from_utf8(manifest_file + ".sig"));
    write_plain(signature_output.staged, signature);
    signature_output.size = signature.size();
    signature_output.sha256 = sha256_text(signature);
    if (a.has("set-current")) {
        // Added last on purpose, because this document is what points players at V. It is staged
        // under its plain name at the top of the staging folder.
        Output& current = add_output("current", current_path, stage / "version");
        write_plain(current.staged, version_document);
        current.size = version_document.size();
        current.sha256 = sha256_text(version_document);
        current.details = " -> " + version;
    }

    // Players may be downloading the published bytes: a version is never changed under them.
    std::string changed;
    for (Output& output : outputs) {
        // An output that is not published yet keeps unchanged at false and will be moved.
        if (platform::entry_kind(output.final_path) == platform::EntryKind::missing) continue;
        // Recorded for the "current" document too, so an equal one is not moved again, although a
        // different one does not count as a changed release.
        output.unchanged = same_bytes(output.staged, output.final_path);
        if (!output.unchanged && output.kind != "current")
            changed += (changed.empty() ? "" : ", ") + platform::to_utf8(output.final_path.filename());
    }
    if (!changed.empty() && !force)
        rejected("version " + version + " is published already with other bytes (" + changed +
                 " would change) and players may be downloading them; publish the change as a new version, "
                 "or give --force to replace them");

    if (!dry_run) {
        // Folders are made before the first move, so one that cannot be created ends the run while
        // nothing is published yet.
        for (const Output& output : outputs)
            if (std::error_code error = platform::create_folders(output.final_path.parent_path()))
                io_error("cannot create " + platform::to_utf8(output.final_path.parent_path()) + ": " +
                         error.message());
        // In this order, v1/version last, so a server never names a version whose files are not in place.
        StopDeferral deferral;
        // An unchanged file is left where it is, so packing the same input again moves nothing.
        // publish throws on failure and ends the loop, so the entries after it, v1/version among
        // them, stay as they were.
        for (const Output& output : outputs)
            if (!output.unchanged) publish(output.staged, output.final_path);
    }
    print_outputs(outputs, chain.deltas, version, dry_run, a.has("json"));
    return EXIT_OK;
}

int command_portable(const std::vector<std::string>& args) {
    // Runs ahead of parse_arguments, which does not know the option and would answer first.
    refuse_removed_options(args);
    Arguments a = parse_arguments(args, {"game-folder", "version", "out", "updater", "platform"}, {"json"});
    if (a.help) {
        std::fputs(PORTABLE_HELP, stdout);
        return EXIT_OK;
    }
    const auto [version, out, id, folder] = game_options(a);
    const TargetPlatform& target = target_platform(a.get("platform"));

    fs::path updater;
    std::error_code error;
    if (auto given = a.get("updater")) {
        // A given path is taken as final: when there is no program at it, the default places are
        // not tried.
        updater = platform::path_from_utf8(*given);
        if (!fs::is_regular_file(updater, error))
            io_error("no updater program at " + platform::to_utf8(updater));
    } else {
        auto self = platform::executable_path();
        if (!self) io_error("cannot find zorvan-release's own folder; give --updater");
        // Installed beside the tool, or the build tree's src/updater/ beside its src/tools/.
        const fs::path beside = self->parent_path() / target.updater;
        // Two levels up and then into updater/: a tool at build/src/tools/zorvan-release looks in
        // build/src/updater/.
        const fs::path built = self->parent_path().parent_path() / "updater" / target.updater;
        // The copy beside the tool wins when both exist. If neither does, the check below fails on
        // the second path and the message names both.
        updater = fs::is_regular_file(beside, error) ? beside : built;
        if (!fs::is_regular_file(updater, error))
            io_error("no " + std::string(target.updater) + " at " + platform::to_utf8(beside) + " or " +
                     platform::to_utf8(built) + "; give --updater");
    }

    require_launcher(folder, target);
    require_regular(folder, update::GAME_EXE);

    const std::string top = "Zorvan/";
    // The prefix puts the game files under Zorvan/game/, and the record added next has to use the
    // same one to land among them.
    std::vector<ArchiveEntry> entries = collect_folder(folder, top + "game/", framework::RECORD_FILE_NAME);
    ArchiveEntry record;
    record.name = top + "game/" + framework::RECORD_FILE_NAME;
    record.content = record_text(id, version, target.launcher);
    entries.push_back(std::move(record));
    // Neither source nor content is set, so this becomes an empty file.
    ArchiveEntry marker;
    marker.name = top + framework::PORTABLE_FILE_NAME;
    entries.push_back(std::move(marker));
    ArchiveEntry updater_entry;
    updater_entry.name = top + target.updater;
    updater_entry.source = updater;
    // Set by hand so that the updater can be run after unpacking on Linux, whatever permissions
    // the source file has.
    updater_entry.mode = 0755;
    entries.push_back(std::move(updater_entry));
    ArchiveEntry packages;
    // The trailing slash makes this a folder entry. No file lies below it, so without the entry
    // unpacking would not create the folder.
    packages.name = top + framework::PACKAGES_FOLDER_NAME + "/";
    packages.mode = 0755;
    entries.push_back(std::move(packages));

    watch_for_stops();
    // Made absolute because a bare name such as "game.zip" has an empty parent path; now the
    // parent is the current folder.
    const fs::path zip_path = fs::absolute(out);
    // Lies beside the ZIP so that the last step can be a rename. The name starts with the ZIP's
    // own, ".game.zip" for game.zip, so runs that write different ZIPs into one folder do not
    // share a staging folder.
    const StagingFolder staging(zip_path.parent_path() /
                                platform::path_from_utf8("." + platform::to_utf8(zip_path.filename()) +
                                                         std::string(STAGING_FOLDER_NAME)));
    const fs::path temporary = staging.path() / zip_path.filename();
    std::uint64_t input_bytes = 0;
    for (const ArchiveEntry& entry : entries) input_bytes += entry.source.empty() ? 0 : size_of(entry.source);
    framework::PackageWriteResult digests;
    {
        Progress packing("packing", input_bytes);
        // The archive is written completely under the staging folder first, so a run that fails
        // here leaves no partial ZIP at the place the publisher named.
        digests = write_archive(temporary, entries, &packing);
        packing.finish();
    }
    const std::uint64_t size = digests.size;
    {
        // Holds back a stop during the move, and ends with this block so that the printing below
        // can be stopped again.
        StopDeferral deferral;
        publish(temporary, out);
    }
    if (a.has("json")) {
        // The same shape as the files list that pack prints, with a single entry, so a script can
        // read both in one way.
        const nlohmann::json document = {{"version", version},
                                         {"files", nlohmann::json::array({{{"kind", "portable"},
                                                                           {"path", platform::to_utf8(out)},
                                                                           {"size", size},
                                                                           {"sha256", digests.sha256},
                                                                           {"action", "written"}}})}};
        std::printf("%s\n", document.dump(2).c_str());
        return EXIT_OK;
    }
    std::printf("portable  %s (version %s, %zu entries)\n", platform::to_utf8(out).c_str(), version.c_str(),
                entries.size());
    return EXIT_OK;
}

}  // namespace zorvan::tools
