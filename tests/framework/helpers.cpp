#include "helpers.hpp"

#include <zip.h>

#include <stdexcept>

namespace zorvan::framework_test {

void write_file(const fs::path& file, std::string_view content, bool executable) {
    test::write_file(file, content);
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
}

std::string read_file(const fs::path& file) {
    try {
        return test::read_file(file);
    } catch (const std::runtime_error&) {
        return "";
    }
}

std::string tree_hash(const fs::path& dir) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(dir, error))) return "";
    return test::hash_tree(dir);
}

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create " + archive.string());
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error("cannot add " + entry.name + ": " + zip_strerror(zip));
        auto i = static_cast<zip_uint64_t>(index);
        if (!entry.directory) zip_set_file_compression(zip, i, entry.method, 0);
        if (entry.unix_mode)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
        if (entry.encrypt && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret") != 0) {
            throw std::runtime_error(std::string("cannot encrypt: ") + zip_strerror(zip));
        }
    }
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("cannot write " + archive.string() + ": " + text);
    }
}

std::string record_json(std::string_view id, std::string_view version, std::string_view launcher) {
    return "{\"id\": \"" + std::string(id) + "\", \"version\": \"" + std::string(version) +
           "\", \"launcher\": \"" + std::string(launcher) + "\"}";
}

}  // namespace zorvan::framework_test
