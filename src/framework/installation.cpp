/*
 * Finds an installation from the path of an executable, reads and writes its JSON record, and
 * starts its launcher. Locating runs in two steps: the layout comes from the path, with one look
 * at the disk for the portable marker, and the record is then read from the game folder and joined
 * to it. Errors travel up as text, and the file reader puts the file's path in front. Parsing
 * takes text alone, so it can be used without a file.
 */
#include "framework/installation.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

// A record is a few dozen bytes; anything this large is not one.
constexpr std::uintmax_t RECORD_LIMIT = 65536;

// A missing member and one of the wrong type give different messages, both naming the key.
std::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end()) return std::unexpected(std::string("\"") + key + "\" is missing");
    if (!member->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
    return member->get<std::string>();
}

}  // namespace

std::expected<InstallationRecord, std::string> parse_installation_record(std::string_view json) {
    // The false turns exceptions off: bad syntax comes back as a discarded value, tested next.
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (!document.is_object()) return std::unexpected("not a JSON object");
    InstallationRecord record;
    auto id = string_member(document, "id");
    if (!id) return std::unexpected(id.error());
    if (id->empty()) return std::unexpected("\"id\" is empty");
    record.id = std::move(*id);
    auto version = string_member(document, "version");
    if (!version) return std::unexpected(version.error());
    auto parsed = parse_semver(*version);
    if (!parsed) return std::unexpected("\"version\" is not a semantic version: " + *version);
    record.version = std::move(*parsed);
    auto launcher = string_member(document, "launcher");
    if (!launcher) return std::unexpected(launcher.error());
    // The launcher's name is later joined to the game folder, so a value such as "../x" must not
    // get into a record.
    if (!is_plain_file_name(*launcher)) return std::unexpected("\"launcher\" is not a plain file name");
    record.launcher = std::move(*launcher);
    return record;
}

std::expected<InstallationRecord, std::string> read_installation_record(const std::filesystem::path& file) {
    // Refuses a large file before it is opened; the count in the read loop below covers a file
    // that grows after this.
    const auto size = platform::file_size(file);
    if (!size) return std::unexpected(platform::to_utf8(file) + ": " + size.error().message());
    if (*size > RECORD_LIMIT)
        return std::unexpected(platform::to_utf8(file) + ": too large for an installation record");
    platform::CHandle<std::FILE, std::fclose> stream(platform::open_file(file, "rb"));
    if (!stream) return std::unexpected(platform::to_utf8(file) + ": cannot be opened");
    std::string text;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, stream.get())) > 0;) {
        text.append(block, got);
        // Tested after each block, so the text exceeds the limit by at most one block, 4096 bytes,
        // before reading stops.
        if (text.size() > RECORD_LIMIT)
            return std::unexpected(platform::to_utf8(file) + ": too large for an installation record");
    }
    // fread gives 0 at the end and on an error alike; without this test a cut-off text would go to
    // the parser.
    if (std::ferror(stream.get())) return std::unexpected(platform::to_utf8(file) + ": cannot be read");
    auto record = parse_installation_record(text);
    if (!record) return std::unexpected(platform::to_utf8(file) + ": " + record.error());
    return record;
}

std::string format_installation_record(const InstallationRecord& record) {
    // The ordered type writes members in the order they are set here; the plain json type would
    // sort them by key.
    nlohmann::ordered_json document;
    document["id"] = record.id;
    document["version"] = record.version.to_string();
    document["launcher"] = record.launcher;
    return document.dump(2) + "\n";
}

std::expected<InstallationLayout, std::string> locate_layout(const std::filesystem::path& executable) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(executable, error);
    if (error) return std::unexpected(platform::to_utf8(executable) + ": " + error.message());
    InstallationLayout layout;
    // Folds "." and ".." as text, without asking the disk or following links, so that the parent
    // steps below work: "/opt/z/game/../game/run" becomes "/opt/z/game/run", with "/opt/z/game" as
    // the game folder and "/opt/z" as the root.
    layout.executable = absolute.lexically_normal();
    layout.game_folder = layout.executable.parent_path();
    if (!platform::same_file_name(layout.game_folder.filename(), GAME_FOLDER_NAME)) {
        return std::unexpected(platform::to_utf8(layout.executable) +
                               ": the executable's folder is not named \"" + GAME_FOLDER_NAME + "\"");
    }
    layout.root = layout.game_folder.parent_path();
    // parent_path gives an empty path for a lone name and gives a bare root back unchanged;
    // neither is a parent.
    if (layout.root.empty() || layout.root == layout.game_folder) {
        return std::unexpected(platform::to_utf8(layout.game_folder) + ": the game folder has no parent");
    }
    layout.packages_folder = layout.root / PACKAGES_FOLDER_NAME;
    layout.updater = layout.root / UPDATER_FILE_NAME;
    // The marker only sets this flag; a layout without it is still returned.
    layout.portable = platform::file_kind(layout.root / PORTABLE_FILE_NAME) == platform::FileKind::regular;
    return layout;
}

std::expected<Installation, std::string> read_installation(const InstallationLayout& layout) {
    auto record = read_installation_record(layout.game_folder / RECORD_FILE_NAME);
    if (!record) return std::unexpected(record.error());
    Installation installation;
    // Assigns just the base part; the record is moved in separately.
    static_cast<InstallationLayout&>(installation) = layout;
    installation.record = std::move(*record);
    return installation;
}

// An error of either step is passed on as it is. A caller that must cope with a missing record can
// call locate_layout alone.
std::expected<Installation, std::string> locate_installation(const std::filesystem::path& executable) {
    auto layout = locate_layout(executable);
    if (!layout) return std::unexpected(layout.error());
    return read_installation(*layout);
}

std::expected<std::filesystem::path, std::string> running_executable() {
    auto path = platform::executable_path();
    if (!path) return std::unexpected("executable path: " + path.error().message());
    return std::move(*path);
}

std::expected<platform::ProcessId, std::string> start_installed_launcher(
    const std::filesystem::path& game_folder, std::string_view launcher,
    const std::vector<std::string>& arguments) {
    // Tested here as well as in the parser, because the name arrives as a plain argument and need
    // not come from a parsed record.
    if (!is_plain_file_name(launcher))
        return std::unexpected("the launcher name \"" + std::string(launcher) +
                               "\" is not a plain file name");
    platform::ProcessStart start;
    start.program = game_folder / platform::path_from_utf8(launcher);
    start.arguments = arguments;
    start.working_directory = game_folder;
    start.own_session = true;
    auto started = platform::start_process(start);
    if (!started)
        return std::unexpected("cannot start " + platform::to_utf8(start.program) + ": " +
                               started.error().message());
    return *started;
}

}  // namespace zorvan::framework
