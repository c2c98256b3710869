// The launcher's checks, run by hand on published files: the same code the launcher runs.
#include <cstdio>
#include <fstream>

#include "framework/ascii.hpp"
#include "framework/delta.hpp"
#include "framework/installation.hpp"
#include "framework/manager.hpp"
#include "platform/platform.hpp"
#include "tools/archive.hpp"
#include "tools/tool.hpp"
#include "update/game_files.hpp"
#include "update/http.hpp"
#include "update/json.hpp"
#include "update/manifest.hpp"
#include "update/pipeline.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;

// The statuses named in these help texts are the ones the commands below return as EXIT_OK and
// EXIT_REJECTED, so a change to either needs the text changed with it.
constexpr const char* VERIFY_SIGNATURE_HELP =
    "Usage: zorvan-release verify-signature --public-key HEX FILE SIGNATURE\n"
    "\n"
    "Strict Ed25519 check (RFC 8032 with S < l, no small-order R or key, no cofactor) of the raw\n"
    "64-byte SIGNATURE over FILE's exact bytes. Prints \"valid\" (status 0) or \"invalid\" (status 1).\n";

constexpr const char* VERIFY_MANIFEST_HELP =
    "Usage: zorvan-release verify-manifest --public-key HEX --version V MANIFEST SIGNATURE\n"
    "\n"
    "Applies the launcher's manifest rules, as for a server whose current version is V. Prints \"ok\"\n"
    "(status 0), or the sentence the player would see (status 1) with the technical reason on\n"
    "standard error.\n";

constexpr const char* CHECK_PACKAGE_HELP =
    "Usage: zorvan-release check-package --manifest MANIFEST [--base-folder DIR] PACKAGE\n"
    "\n"
    "Applies the launcher's game-file check to PACKAGE against the manifest's \"files\" (the manifest\n"
    "is read with the launcher's rules; its signature is not needed). When the manifest's feed names\n"
    "the package's file, its size and SHA-256 are checked first, as the download step does. Prints\n"
    "\"ok\" (status 0), or the sentence (status 1) with the reason on standard error.\n"
    "A delta package is rebuilt against the game folder DIR (the previous release, its version\n"
    "from DIR's own record) with the launcher's own code, only when it is the delta a launcher of\n"
    "that version would download first for the feed's update; the result must match the feed's\n"
    "full package of the delta's release and, when that is the update, pass the same check. A\n"
    "refused delta prints why on standard error.\n";

// Relies on usage_error not returning: a missing option stops in require, text that parse_hex32
// cannot turn into 32 bytes stops here, and only then is the optional dereferenced.
std::array<unsigned char, 32> public_key_option(const Arguments& a) {
    std::string text = a.require("public-key");
    auto key = parse_hex32(text);
    if (!key) usage_error("--public-key must be 64 hexadecimal digits");
    return *key;
}

// Puts the player's sentence on standard output and the technical reason on standard error, so the
// two can be captured apart. The precision in %.*s bounds the print by the sentence's own length,
// so it needs no terminating null. The status is returned, which lets a failed check end with
// `return refuse(...)`.
int refuse(update::Sentence sentence, const std::string& reason) {
    std::printf("%.*s\n", static_cast<int>(sentence.size()), sentence.data());
    std::fprintf(stderr, "reason: %s\n", reason.c_str());
    return EXIT_REJECTED;
}

}  // namespace

// Gives status 0 for a signature that holds and EXIT_REJECTED for one that does not, a key that
// cannot be decoded included. `valid` starts false, so the path through the catch block reaches
// the same "invalid" ending.
int command_verify_signature(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"public-key"});
    if (a.help) {
        std::fputs(VERIFY_SIGNATURE_HELP, stdout);
        return EXIT_OK;
    }
    if (a.positional.size() != 2) usage_error("expected FILE and SIGNATURE (try --help)");
    auto key_bytes = public_key_option(a);
    const std::string message = read_file(a.positional[0]);
    // The limit of 64 does not cut the file to 64 bytes: read_file keeps the block that went past
    // it. A 65-byte file arrives as 65 bytes and can still be told from a proper signature.
    const std::string signature = read_file(a.positional[1], 64);
    bool valid = false;
    std::string reason;
    try {
        // The bytes go back to hexadecimal because decode_release_key takes text.
        update::ReleaseKey key = update::decode_release_key(framework::to_hex(key_bytes));
        valid = update::verify_signature(message, signature, key);
        if (!valid)
            reason = signature.size() != 64 ? "signature is not 64 bytes" : "signature does not verify";
    } catch (const update::ReleaseKeyFault&) {
        reason = "the public key is not a usable Ed25519 point (invalid encoding or small order)";
    }
    if (valid) {
        std::puts("valid");
        return EXIT_OK;
    }
    std::puts("invalid");
    std::fprintf(stderr, "reason: %s\n", reason.c_str());
    return EXIT_REJECTED;
}

// The order of the steps decides which refusal is seen: size limits first, then the key, then the
// manifest rules. An oversized manifest is reported even when the key's 64 digits decode to no
// usable point.
int command_verify_manifest(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"public-key", "version"});
    if (a.help) {
        std::fputs(VERIFY_MANIFEST_HELP, stdout);
        return EXIT_OK;
    }
    if (a.positional.size() != 2) usage_error("expected MANIFEST and SIGNATURE (try --help)");
    auto key_bytes = public_key_option(a);
    const std::string version = a.require("version");
    // One byte over a limit is enough to know the launcher's fetch would fail.
    const std::string manifest = read_file(a.positional[0], update::MANIFEST_LIMIT);
    const std::string signature = read_file(a.positional[1], update::SIGNATURE_LIMIT);
    // A manifest of exactly MANIFEST_LIMIT bytes still passes; one byte more is refused.
    if (manifest.size() > update::MANIFEST_LIMIT)
        return refuse(update::NOT_YET,
                      "manifest larger than " + std::to_string(update::MANIFEST_LIMIT) + " bytes");
    if (signature.size() > update::SIGNATURE_LIMIT)
        return refuse(update::NOT_YET,
                      "signature larger than " + std::to_string(update::SIGNATURE_LIMIT) + " bytes");
    update::ReleaseKey key;
    try {
        key = update::decode_release_key(framework::to_hex(key_bytes));
    } catch (const update::ReleaseKeyFault& fault) {
        // A bad key is the caller's input and says nothing about the release, so standard output
        // stays empty and only the status and standard error tell of it.
        std::fprintf(stderr, "zorvan-release verify-manifest: %s\n", fault.what());
        return EXIT_REJECTED;
    }
    auto verified = update::verify_release_manifest(manifest, signature, key, version);
    if (!verified) return refuse(verified.error().sentence, verified.error().reason);
    std::puts("ok");
    return EXIT_OK;
}

// Works in stages, and a failure in one ends the command: the manifest's size and rules, then the
// feed's size and digest if it names this file, then either the delta rebuild or the direct
// game-file check.
int command_check_package(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"manifest", "base-folder"});
    if (a.help) {
        std::fputs(CHECK_PACKAGE_HELP, stdout);
        return EXIT_OK;
    }
    if (a.positional.size() != 1) usage_error("expected PACKAGE (try --help)");
    const fs::path package = platform::path_from_utf8(a.positional[0]);
    const std::string manifest = read_file(a.require_path("manifest"), update::MANIFEST_LIMIT);
    if (manifest.size() > update::MANIFEST_LIMIT)
        return refuse(update::NOT_YET,
                      "manifest larger than " + std::to_string(update::MANIFEST_LIMIT) + " bytes");
    // Probes the package before the manifest is judged, so a wrong path ends as an input error and
    // not as a refusal. The stream is a temporary and closes at once.
    if (!std::ifstream(package, std::ios::binary)) io_error("cannot open " + platform::to_utf8(package));

    // The manifest names its own version here; the launcher would compare it with the server's.
    std::string version;
    // A manifest that does not parse, is no object or has no string version leaves `version`
    // empty. Nothing is refused here: read_release_manifest gets the same text and gives the
    // verdict.
    if (auto document = update::parse_strict_json(manifest, update::VERIFY);
        document && document->is_object()) {
        auto member = document->find("version");
        if (member != document->end() && member->is_string()) version = member->get<std::string>();
    }
    auto verified = update::read_release_manifest(manifest, version);
    if (!verified) return refuse(verified.error().sentence, verified.error().reason);

    const std::string file_name = platform::to_utf8(package.filename());
    // The match is on the exact file name, so a package the feed does not name passes to the
    // stages below without this comparison. Size goes before digest: a wrong size is refused
    // without hashing the whole file.
    for (const update::ReleaseAsset& asset : verified->assets) {
        if (asset.file_name != file_name) continue;
        std::error_code error;
        const std::uintmax_t size = fs::file_size(package, error);
        if (error) io_error("cannot read " + platform::to_utf8(package));
        if (size != asset.size)
            return refuse(update::VERIFY, "package has " + std::to_string(size) + " bytes, the feed says " +
                                              std::to_string(asset.size));
        if (!framework::equals_ignoring_ascii_case(sha256_of_file(package), asset.sha256))
            return refuse(update::VERIFY, "package SHA-256 differs from the feed's");
    }
    // A readable delta header marks PACKAGE as a delta, whatever its name. When none can be read,
    // control falls to the full-package check at the end, where --base-folder goes unused.
    if (auto header = framework::read_delta_header(package)) {
        auto base_folder = a.get("base-folder");
        if (!base_folder) usage_error("PACKAGE is a delta: give --base-folder");
        // The base is what the folder's own record says, as the launcher of that folder knows it; the
        // delta is then the one that launcher would choose for the feed's update, or none.
        const fs::path base = platform::path_from_utf8(*base_folder);
        auto record = framework::read_installation_record(base / framework::RECORD_FILE_NAME);
        if (!record) return refuse(update::VERIFY, "the base folder has no valid record: " + record.error());
        const std::string base_version = record->version.to_string();
        // This variable hides the namespace of the same name, yet `update::VERIFY` below still
        // compiles: lookup of a name before `::` considers only namespaces, types and templates.
        auto update = framework::choose_update(verified->assets, record->version);
        if (!update) return refuse(update::VERIFY, "the feed offers the base " + base_version + " no update");
        // The first delta of the route that launcher would take: alone, or the start of a chain.
        auto route = framework::plan_delta_route(verified->assets, update->target, base_version);
        // The empty test must come first, since front() needs an element. With a route 1.0 to 1.1
        // to 1.2, the delta from 1.1 to 1.2 is refused for a base of 1.0, although it is part of
        // the route.
        if (route.empty() || route.front().delta.file_name != file_name)
            return refuse(update::VERIFY, "a launcher of " + base_version + " would not use this delta for " +
                                              update->target.version);
        // What the first delta rebuilds, which is the update's own package only when the route has
        // one step. For 1.0 to 1.1 to 1.2 it is the package of 1.1, so size and digest are held
        // against that one.
        const framework::Asset& result = route.front().result;
        // Lives to the end of this block, so its destructor removes the rebuilt file on each
        // return below. The process number keeps two runs at the same time from writing to one
        // file.
        const ScratchFile scratch(
            fs::temp_directory_path() /
            platform::path_from_utf8("zorvan-check-" + std::to_string(platform::current_process_id()) + ".nupkg"));
        const fs::path& rebuilt = scratch.path();
        auto digest =
            framework::apply_delta(package, base, base_version, framework::delta_target_of(result), rebuilt);
        if (!digest) return refuse(update::VERIFY, "the delta is refused: " + digest.error());
        std::error_code error;
        // On failure this overload of file_size returns the largest uintmax_t value, which matches
        // no real package size, so the failure ends in the same refusal and `error` needs no test
        // of its own.
        if (fs::file_size(rebuilt, error) != result.size ||
            !framework::equals_ignoring_ascii_case(*digest, result.sha256))
            return refuse(update::VERIFY, "the rebuilt package differs from the feed's full package");
        if (route.size() > 1) {
            // The manifest lists only the update's own files; an earlier release's package is held to
            // its signed size and SHA-256 alone, as the launcher holds it.
            std::printf("ok: the first of %zu deltas to %s, rebuilds the package of %s\n", route.size(),
                        update->target.version.c_str(), result.version.c_str());
            return EXIT_OK;
        }
        // Reached only with a one-step route, where the rebuilt file is the update's package and
        // the manifest's file list applies to it.
        if (auto checked = update::verify_game_files(rebuilt, verified->files); !checked)
            return refuse(checked.error().sentence, checked.error().reason);
        std::puts("ok");
        return EXIT_OK;
    }
    if (auto checked = update::verify_game_files(package, verified->files); !checked)
        return refuse(checked.error().sentence, checked.error().reason);
    std::puts("ok");
    return EXIT_OK;
}

}  // namespace zorvan::tools
