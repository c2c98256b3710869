#pragma once
// Deterministic ZIP writing: entries sorted by name, one fixed timestamp, Unix modes kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/package_writer.hpp"

namespace zorvan::tools {

struct ArchiveEntry {
    std::string name;              // "/" separators; a trailing "/" makes a directory entry
    std::filesystem::path source;  // file to read, or empty to use `content`
    std::string content;
    std::uint32_t mode = 0644;  // permission bits

    bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

// Every regular file under `folder`, named `prefix` + its path relative to `folder`. Refuses
// symbolic links and special files anywhere in the tree. Leaves out `skip` (relative name).
std::vector<ArchiveEntry> collect_folder(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& skip);

class Progress;

// Writes the archive through the package writer to a scratch file beside `out`, then renames it
// over `out`; throws ToolError. `progress` counts the entries' bytes. Its size and digests, taken
// while writing.
framework::PackageWriteResult write_archive(const std::filesystem::path& out, std::vector<ArchiveEntry> entries,
                             Progress* progress = nullptr, bool with_sha1 = false);

// Lowercase hex digests.
std::string sha256_text(std::string_view bytes);
std::string sha1_file(const std::filesystem::path& file);
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace zorvan::tools
