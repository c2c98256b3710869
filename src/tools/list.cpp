// list: what an output folder publishes, read back from its manifests and v1/version.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "framework/delta.hpp"
#include "framework/semver.hpp"
#include "platform/platform.hpp"
#include "tools/tool.hpp"
#include "update/constants.hpp"
#include "update/version.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;

// Reads back what pack published and prints it as text or JSON. read_releases walks the platform
// folders under updates/, read_release turns one version manifest into a Release, and read_asset
// compares the file a feed entry names with the size the feed gives. Faults in a manifest's JSON
// or in an asset become problem texts, so one bad release does not hide the others. SHA-256 values
// are copied from the feed rather than computed, and a signature is looked for, not verified.
// command_list joins the result with the version in v1/version.
constexpr const char* LIST_HELP =
    "Usage: zorvan-release list --out DIR [--json]\n"
    "\n"
    "Shows the releases published in the output folder DIR: for each platform folder under\n"
    "updates/, every version with a manifest, its package and deltas as the manifest's feed names\n"
    "them (with their sizes; a file that is not there, or not of the feed's size, is marked), whether\n"
    "its signature is there, and the current version v1/version names.\n"
    "\n"
    "Options:\n"
    "  --json  prints the same as one JSON document\n";

// The name, size and hash repeat the feed entry; problem is the member that reports on the file on
// disk.
struct Asset {
    std::string name;
    std::string base;  // deltas: the version they start from
    std::uint64_t size = 0;
    std::string sha256;
    std::string problem;  // empty when the file is there with the feed's size
};

// An unreadable manifest still gives a Release: problem is set, and whatever was read before the
// fault stays in it.
struct Release {
    std::string platform;
    framework::SemVer version;
    std::string manifest;  // under the output folder
    bool signature = false;
    std::string problem;  // an unreadable manifest
    std::optional<Asset> package;
    std::vector<Asset> deltas;
};

std::string generic(const fs::path& out, const fs::path& file) {
    return platform::to_generic_utf8(file.lexically_relative(out));
}

Asset read_asset(const nlohmann::json& entry, const fs::path& folder) {
    Asset asset;
    asset.name = entry.value("FileName", "");
    // A missing key gives the default, but a value of the wrong type throws a json exception,
    // which read_release catches.
    asset.size = entry.value("Size", std::uint64_t{0});
    asset.sha256 = entry.value("SHA256", "");
    const fs::path file = folder / platform::path_from_utf8(asset.name);
    std::error_code error;
    // A missing file does not throw here. The next condition looks at the error and the entry kind
    // before the size, which means nothing after an error.
    const std::uintmax_t size = fs::file_size(file, error);
    if (asset.name.empty() || platform::entry_kind(file) != platform::EntryKind::regular || error)
        asset.problem = "missing";
    else if (size != asset.size)
        asset.problem = "has " + std::to_string(size) + " bytes, the feed says " + std::to_string(asset.size);
    return asset;
}

Release read_release(const fs::path& out, const fs::path& folder, const framework::SemVer& version) {
    Release release;
    release.platform = platform::to_utf8(folder.filename());
    release.version = version;
    const fs::path manifest = folder / platform::path_from_utf8(version.to_string() + ".json");
    release.manifest = generic(out, manifest);
    release.signature =
        platform::entry_kind(folder / platform::path_from_utf8(version.to_string() + ".json.sig")) ==
        platform::EntryKind::regular;
    // The handler takes json exceptions alone; one of another kind, such as from read_file, ends
    // the whole command.
    try {
        const nlohmann::json document = nlohmann::json::parse(read_file(manifest, update::MANIFEST_LIMIT));
        for (const nlohmann::json& entry : document.at("feed").at("Assets")) {
            const std::string type = entry.value("Type", "");
            // A feed also lists earlier releases' deltas and packages for players further behind:
            // those belong to their own release.
            if (entry.value("Version", "") != version.to_string()) continue;
            // The first full entry of this version is kept and a later one is passed over.
            if (type == "full" && !release.package) {
                release.package = read_asset(entry, folder);
            } else if (type == "delta") {
                Asset delta = read_asset(entry, folder);
                // The base comes from the file name, since the entries pack writes have no field
                // for it; a name that gives none shows as "?".
                delta.base = framework::delta_base_version(delta.name).value_or("?");
                release.deltas.push_back(std::move(delta));
            }
        }
    } catch (const nlohmann::json::exception&) {
        release.problem = "the manifest is not a release manifest";
    }
    return release;
}

std::vector<Release> read_releases(const fs::path& out) {
    std::vector<Release> releases;
    const fs::path updates = out / "updates";
    auto platforms = platform::list_folder(updates);
    // An updates/ folder that cannot be listed counts as no releases, whereas a platform folder
    // that cannot be listed ends the command below.
    if (!platforms) return releases;
    for (const fs::path& platform_name : *platforms) {
        const fs::path folder = updates / platform_name;
        if (platform::entry_kind(folder) != platform::EntryKind::directory) continue;
        auto files = platform::list_folder(folder);
        if (!files) io_error("cannot read " + platform::to_utf8(folder) + ": " + files.error().message());
        for (const fs::path& file : *files) {
            const std::string text = platform::to_utf8(file);
            if (!text.ends_with(".json")) continue;
            // Cuts the five characters of ".json": "1.2.0.json" has ten and leaves "1.2.0".
            auto version = framework::parse_semver(text.substr(0, text.size() - 5));
            // Writing the version back must give the file name again. read_release rebuilds the
            // manifest's path from the version alone, so another spelling would lead it to a
            // different file.
            if (!version || version->to_string() + ".json" != text) continue;
            releases.push_back(read_release(out, folder, *version));
        }
    }
    // The folder listing's order does not matter after this. Versions compare as versions, so
    // 1.10.0 follows 1.9.0, which a text sort would turn round.
    std::sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
        if (a.platform != b.platform) return a.platform < b.platform;
        return a.version < b.version;
    });
    return releases;
}

nlohmann::json asset_json(const Asset& asset, const std::string& folder) {
    nlohmann::json out = {{"name", folder + asset.name},
                          {"size", asset.size},
                          {"sha256", asset.sha256},
                          {"present", asset.problem.empty()}};
    // The keys "from" and "problem" are left out when they have nothing to say, so a reader has to
    // test for them; "present" is there in both cases.
    if (!asset.base.empty()) out["from"] = asset.base;
    if (!asset.problem.empty()) out["problem"] = asset.problem;
    return out;
}

std::string asset_line(const char* kind, const Asset& asset, const std::string& folder) {
    std::string text =
        std::string("  ") + kind + folder + asset.name + "  " + std::to_string(asset.size) + " bytes";
    if (!asset.base.empty()) text += ", from " + asset.base;
    if (!asset.problem.empty()) text += "  (" + asset.problem + ")";
    return text + "\n";
}

}  // namespace

int command_list(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"out"}, {"json"});
    if (a.help) {
        std::fputs(LIST_HELP, stdout);
        return EXIT_OK;
    }
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    const fs::path out = a.require_path("out");
    if (platform::entry_kind(out) != platform::EntryKind::directory)
        io_error("no such folder: " + platform::to_utf8(out));

    std::optional<std::string> current;
    std::string current_problem;
    const fs::path current_path = out / "v1" / "version";
    // A missing document is an ordinary state: no version is current yet. One that does not parse
    // is reported, and the releases are still listed.
    if (platform::entry_kind(current_path) != platform::EntryKind::missing) {
        auto version = update::parse_version_document(read_file(current_path, 4096));
        if (version)
            current = version->to_string();
        else
            current_problem = "v1/version is not readable by the launcher: " + version.error().reason;
    }
    const std::vector<Release> releases = read_releases(out);

    if (a.has("json")) {
        nlohmann::json list = nlohmann::json::array();
        for (const Release& release : releases) {
            const std::string folder = "updates/" + release.platform + "/";
            nlohmann::json entry = {{"platform", release.platform}, {"version", release.version.to_string()},
                                    {"manifest", release.manifest}, {"signature", release.signature},
                                    {"package", nullptr},           {"deltas", nlohmann::json::array()}};
            if (release.package) entry["package"] = asset_json(*release.package, folder);
            for (const Asset& delta : release.deltas) entry["deltas"].push_back(asset_json(delta, folder));
            if (!release.problem.empty()) entry["problem"] = release.problem;
            list.push_back(std::move(entry));
        }
        // "current" is null both for a missing and for an unreadable document; "current_problem"
        // tells the two apart.
        nlohmann::json document = {{"current", current ? nlohmann::json(*current) : nlohmann::json()},
                                   {"releases", list}};
        if (!current_problem.empty()) document["current_problem"] = current_problem;
        std::printf("%s\n", document.dump(2).c_str());
        return EXIT_OK;
    }

    for (const Release& release : releases) {
        const std::string folder = "updates/" + release.platform + "/";
        std::string text = "release " + release.version.to_string() + " (" + release.platform + ")";
        // v1/version is shared by the platforms, so the same version can be marked current in more
        // than one platform folder.
        if (current && *current == release.version.to_string()) text += ", current";
        text += "\n";
        if (!release.problem.empty()) text += "  " + release.problem + "\n";
        if (release.package) text += asset_line("package   ", *release.package, folder);
        for (const Asset& delta : release.deltas) text += asset_line("delta     ", delta, folder);
        text += "  manifest  " + release.manifest + "\n";
        text += std::string("  signature ") + (release.signature ? release.manifest + ".sig" : "(missing)") +
                "\n";
        std::fputs(text.c_str(), stdout);
    }
    // Three outcomes end in one line: the reason the document is unreadable, the version it names,
    // or a note that there is none.
    if (!current_problem.empty())
        std::printf("current   %s\n", current_problem.c_str());
    else
        std::printf("current   %s\n", current ? current->c_str() : "none (no v1/version)");
    return EXIT_OK;
}

}  // namespace zorvan::tools
