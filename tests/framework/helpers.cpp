/*
 * Turns a read that fails, or a folder that is not there, into an empty string, and joins the JSON
 * record by hand.
 */
#include "helpers.hpp"

#include <stdexcept>

namespace zorvan::framework_test {

std::string read_file_or_empty(const fs::path& file) {
    try {
        return test::read_file(file);
    } catch (const std::runtime_error&) {
        return "";
    }
}

std::string tree_hash(const fs::path& dir) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!fs::exists(fs::symlink_status(dir, error))) return "";
    return test::hash_tree(dir);
}

// Values go in unescaped: a quote or backslash would break the JSON.
std::string record_json(std::string_view id, std::string_view version, std::string_view launcher) {
    return "{\"id\": \"" + std::string(id) + "\", \"version\": \"" + std::string(version) +
           "\", \"launcher\": \"" + std::string(launcher) + "\"}";
}

}  // namespace zorvan::framework_test
