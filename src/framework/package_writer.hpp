#pragma once
// The one package writer. A package's bytes are a function of its entries alone (names in order,
// kinds, modes, methods, contents), so the release tool that publishes a package and a delta rebuild
// that makes it again from the installed game write the same bytes by running the same code.
//
// The layout it writes, for every reader a standard ZIP:
// - entries in the order given; every file entry's local header carries general-purpose flag 3
//   (sizes and CRC-32 follow its data in a data descriptor), so entries stream without seeking back;
//   flag 11 (UTF-8 names) on every entry; one fixed MS-DOS time (1980-01-01 00:00); no extra field
//   beyond ZIP64's, which an entry gets exactly when its content size is 0xFFFFFFFF or more (local
//   header and descriptor) or any of its central values needs it;
// - a deflated entry's content is cut into PACKAGE_DEFLATE_CHUNK pieces, each deflated by a fresh raw
//   deflate stream at PACKAGE_DEFLATE_LEVEL, every piece but the last ended by a sync flush, the last
//   finished; the pieces are independent, so they are deflated on all cores and still one standard
//   deflate stream;
// - the central directory, then ZIP64 end records where counts or offsets need them, then the end
//   record with no comment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zorvan::framework {

// Content bytes one deflate piece covers.
inline constexpr std::uint64_t PACKAGE_DEFLATE_CHUNK = std::uint64_t{1} << 20;
// The zlib level the package writer deflates with. A delta rebuilds every deflated entry it does not
// carry, so the level decides the rebuild's cost: level 1 deflates several times faster than level 9
// for a few percent more bytes on text, and compressed game data is stored anyway.
inline constexpr int PACKAGE_DEFLATE_LEVEL = 1;

// Where a file entry's content comes from. `read` fills `out` with the content bytes from `offset`
// on (exactly out.size() of them, never past the entry's size) and may be called on several threads
// at once for different ranges of one entry; ranges handed to it never cross a PACKAGE_DEFLATE_CHUNK
// boundary of the content. A failure is the text that says why.
class PackageContent {
public:
    virtual ~PackageContent() = default;
    virtual std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) = 0;
};

struct PackageWriteEntry {
    std::string name;         // "/" separators; a directory's name ends in "/"
    std::uint32_t mode = 0;   // Unix permission bits
    bool deflate = false;     // file entries only; a directory is stored and empty
    std::uint64_t size = 0;   // content bytes (file entries)
    std::shared_ptr<PackageContent> content;  // file entries
};

struct PackageWriteOptions {
    unsigned threads = 0;          // 0: every core
    std::uint64_t max_bytes = 0;   // the package may not grow past this; 0: no bound
    // Called on the writing thread with the content bytes done so far and in all.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Asked between pieces; true ends the write as a failure.
    std::function<bool()> stop;
    // Also the SHA-1 of every byte written (the feed carries both), so nobody reads the package again.
    bool sha1 = false;
};

struct PackageWriteResult {
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hex of every byte written, computed while writing
    std::string sha1;    // the same for SHA-1 when asked, else empty
};

// Writes the package to `out` (created or truncated). Nothing else is written; on failure `out` holds
// a part of the package and the caller removes it.
std::expected<PackageWriteResult, std::string> write_package(const std::filesystem::path& out,
                                                             const std::vector<PackageWriteEntry>& entries,
                                                             const PackageWriteOptions& options);

// Content read from a file on disk, for the release tool and for unchanged entries of a rebuild.
std::shared_ptr<PackageContent> file_content(const std::filesystem::path& file);
// Content held in memory.
std::shared_ptr<PackageContent> memory_content(std::string bytes);

}  // namespace zorvan::framework
