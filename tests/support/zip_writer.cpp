/*
 * Writes a new ZIP archive through libzip, with a mode, compression method and optional encryption
 * for each entry. libzip only queues the changes and writes them in zip_close, so the entries must
 * stay alive until then, and a refusal before that leaves an existing archive as it was.
 */
#include "zip_writer.hpp"

#include <zip.h>

#include <stdexcept>

namespace zorvan::test {

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open failed for " + archive.string());
    // An archive that is not what the test asked for must not be written.
    auto refuse = [&](const std::string& what) {
        // The message is built first, because zip_discard frees the handle that zip_strerror reads
        // from.
        std::string message = what + ": " + zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error(message);
    };
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) refuse("cannot add " + entry.name);
        // A negative index has already thrown in `refuse`, so this cast cannot wrap.
        const auto i = static_cast<zip_uint64_t>(index);
        if (entry.unix_mode != 0 &&
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16) != 0)
            refuse("cannot set the mode of " + entry.name);
        if (!entry.directory && zip_set_file_compression(zip, i, entry.method, 0) != 0)
            refuse("cannot set the method of " + entry.name);
        if (entry.encrypt && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret") != 0)
            refuse("cannot encrypt " + entry.name);
    }
    if (zip_close(zip) != 0) refuse("cannot write " + archive.string());
}

}  // namespace zorvan::test
