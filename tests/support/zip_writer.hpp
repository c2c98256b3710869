#pragma once
// ZIP archives written with libzip, with the details `zip` cannot set.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvan::test {

namespace fs = std::filesystem;

// One entry. Name the fields (designated initialisers): an entry given by position silently means
// something else once a field is added.
struct ZipEntry {
    std::string name;
    std::string content;
    std::uint32_t unix_mode = 0;  // full st_mode, e.g. 0100755; 0 leaves libzip's default attributes
    bool directory = false;
    std::int32_t method = 8;  // ZIP_CM_DEFLATE; 0 stored, 12 bzip2
    bool encrypt = false;     // AES-256 with a fixed password
};
// Writes the archive, entries in the given order; throws when libzip refuses any of it.
void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries);

}  // namespace zorvan::test
