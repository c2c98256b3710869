#include "framework/installation.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

// A record is a few dozen bytes; anything this large is not one.
constexpr std::uintmax_t RECORD_LIMIT = 65536;

std::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key) {
    auto member = object.find(key);
    if (member == object.end()) return std::unexpected(std::string("\"") + key + "\" is missing");
    if (!member->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
    return member->get<std::string>();
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

std::expected<InstallationRecord, std::string> parse_installation_record(std::string_view json) {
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
    if (!is_plain_file_name(*launcher)) return std::unexpected("\"launcher\" is not a plain file name");
    record.launcher = std::move(*launcher);
    return record;
}

std::expected<InstallationRecord, std::string> read_installation_record(const std::filesystem::path& file) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) return std::unexpected(platform::to_utf8(file) + ": " + error.message());
    if (size > RECORD_LIMIT)
        return std::unexpected(platform::to_utf8(file) + ": too large for an installation record");
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::unexpected(platform::to_utf8(file) + ": cannot be opened");
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::unexpected(platform::to_utf8(file) + ": cannot be read");
    auto record = parse_installation_record(text);
    if (!record) return std::unexpected(platform::to_utf8(file) + ": " + record.error());
    return record;
}

std::string format_installation_record(const InstallationRecord& record) {
    nlohmann::ordered_json document;
    document["id"] = record.id;
    document["version"] = record.version.to_string();
    document["launcher"] = record.launcher;
    return document.dump(2) + "\n";
}

std::expected<Installation, std::string> locate_installation(const std::filesystem::path& executable) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(executable, error);
    if (error) return std::unexpected(platform::to_utf8(executable) + ": " + error.message());
    absolute = absolute.lexically_normal();
    Installation installation;
    installation.game_folder = absolute.parent_path();
    if (installation.game_folder.filename() != GAME_FOLDER_NAME) {
        return std::unexpected(platform::to_utf8(absolute) + ": the executable's folder is not named \"" +
                               GAME_FOLDER_NAME + "\"");
    }
    installation.root = installation.game_folder.parent_path();
    if (installation.root.empty() || installation.root == installation.game_folder) {
        return std::unexpected(platform::to_utf8(installation.game_folder) +
                               ": the game folder has no parent");
    }
    auto record = read_installation_record(installation.game_folder / RECORD_FILE_NAME);
    if (!record) return std::unexpected(record.error());
    installation.record = std::move(*record);
    installation.packages_folder = installation.root / PACKAGES_FOLDER_NAME;
    installation.updater = installation.root / UPDATER_FILE_NAME;
    auto marker = std::filesystem::symlink_status(installation.root / PORTABLE_FILE_NAME, error);
    installation.portable = !error && marker.type() != std::filesystem::file_type::not_found &&
                            marker.type() != std::filesystem::file_type::none;
    return installation;
}

}  // namespace zorvan::framework
