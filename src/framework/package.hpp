#pragma once
// The one package reader: the launcher's game-file check and the updater's extraction both walk a
// package through it, so they accept and refuse exactly the same archives. Used on one thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/entry_names.hpp"
#include "framework/installation.hpp"
#include "framework/semver.hpp"

namespace zorvan::framework {

// Where the callers differ, and nothing else.
struct PackageOptions {
    std::string app_id;             // the record's id must equal it; empty: any id
    std::optional<SemVer> version;  // when set, the record's version must equal it
    unsigned threads = 1;           // contents read on this many threads at once
};

struct PackageEntry {
    std::string name;                   // as the archive gives it (UTF-8 or code page 437)
    std::filesystem::path destination;  // inside the game folder: prefix dropped, "." and ".." resolved
    bool directory = false;
    std::uint32_t mode = 0;  // Unix permission bits, 0 when the archive records none
    std::uint64_t size = 0;  // recorded uncompressed size
};

struct PackageFailure {
    enum class Kind { cannot_open, invalid };
    Kind kind = Kind::invalid;
    std::string reason;  // technical, never shown to a player
};

// One file entry's content, in pieces; finish comes only once the content is exactly the recorded
// size and its CRC-32 has been checked.
class ContentSink {
public:
    virtual ~ContentSink() = default;
    virtual std::expected<void, std::string> data(std::span<const unsigned char> bytes) = 0;
    virtual std::expected<void, std::string> finish() = 0;
};

// First every entry in central-directory order, once every rule of the reader has passed for it
// (directory or file); then the contents, on up to `threads` threads at once, never past an entry
// that failed. Of several failures, the first in entry order is the one reported.
class PackageVisitor {
public:
    virtual ~PackageVisitor() = default;
    virtual std::expected<void, std::string> directory(const PackageEntry&) { return {}; }
    virtual std::expected<void, std::string> file(const PackageEntry&) { return {}; }
    virtual std::expected<std::unique_ptr<ContentSink>, std::string> content(const PackageEntry& entry) = 0;
};

// Opens the package (cannot_open when the file is not a readable regular file), reads it as a ZIP
// and checks every entry: name safe, also as a Windows name; no link or special file; stored or
// deflate, not encrypted; no two entries for one path (case ignored as NTFS ignores it); content
// exactly the recorded size. Then the record "install.json" at the top must be valid, match
// `options` and name a launcher file the package holds. Any visitor failure ends the walk as invalid.
std::expected<InstallationRecord, PackageFailure> read_package(const std::filesystem::path& package,
                                                               const PackageOptions& options,
                                                               PackageVisitor& visitor);

// Where a safe name goes inside the game folder: a root or drive prefix dropped, '/' and '\' both
// separators, "." and empty components skipped, ".." resolved. Fails for names the reader refuses.
std::expected<std::filesystem::path, std::string> package_entry_destination(std::string_view name);

// The version a package's file name announces ("<id>-<version>-full.nupkg", suffix in any case).
std::optional<SemVer> version_from_package_name(std::string_view file_name, std::string_view app_id);

}  // namespace zorvan::framework
