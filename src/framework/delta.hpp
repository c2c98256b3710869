#pragma once
// Delta packages: rebuild the full package of a release from the installed game folder plus a small
// file of differences. The format is described in docs/delta-format.md. Used on the update worker
// thread by the manager, and by the release tool to prove a delta before it is published.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/source.hpp"

namespace zorvan::framework {

inline constexpr char DELTA_MAGIC[8] = {'Z', 'V', 'D', 'E', 'L', 'T', 'A', '3'};

// Record tags.
inline constexpr std::uint8_t DELTA_END = 0;
inline constexpr std::uint8_t DELTA_LITERAL = 1;
inline constexpr std::uint8_t DELTA_ENTRY = 2;
// Where an entry's content comes from.
inline constexpr std::uint8_t DELTA_FROM_BASE = 0;
inline constexpr std::uint8_t DELTA_FROM_PATCH = 1;
// Pieces of a patched entry.
inline constexpr std::uint8_t DELTA_PIECE_SAME = 0;
inline constexpr std::uint8_t DELTA_PIECE_ZSTD = 1;
inline constexpr std::uint8_t DELTA_PIECE_RAW = 2;

// A patched file is cut into pieces of this many bytes; each is compressed against the base bytes
// around the same offset, so neither side ever holds a whole file.
inline constexpr std::uint64_t DELTA_PIECE_SIZE = std::uint64_t{4} << 20;
// How far around a piece's offset the base may be referenced, on each side.
inline constexpr std::uint64_t DELTA_PREFIX_SLACK = std::uint64_t{2} << 20;
// Upper bounds the reader enforces, so a hostile delta cannot ask for much memory.
inline constexpr std::uint64_t DELTA_MAX_PREFIX = DELTA_PIECE_SIZE + 2 * DELTA_PREFIX_SLACK;
inline constexpr int DELTA_WINDOW_LOG = 24;  // 16 MiB: one piece plus its prefix
inline constexpr std::size_t DELTA_MAX_NAME = 65535;

// What a rebuild may cost, from the full package's signed size alone, so a hostile delta cannot turn
// a small download into lost disk, memory or hours of work. The writer keeps to the same bounds (an
// entry beyond them travels as bytes), so every delta it writes passes.
// Records (literals and entries): an honest package spends far more than 32 bytes per record on
// headers alone, and the cap keeps the rebuild's bookkeeping small whatever the delta says.
inline constexpr std::uint64_t delta_record_limit(std::uint64_t full_size) {
    return std::min<std::uint64_t>(full_size / 32 + 64, std::uint64_t{1} << 18);
}
// Bytes an entry costs to make: its content (read from the base, decoded or deflated) plus every
// base prefix its patch pieces load. All entries together stay within this.
inline constexpr std::uint64_t delta_work_limit(std::uint64_t full_size) {
    constexpr std::uint64_t SLACK = std::uint64_t{1} << 30;
    return full_size > (UINT64_MAX - SLACK) / 4 ? UINT64_MAX : 4 * full_size + SLACK;
}
// Pieces of a patched entry of `size` content bytes: every changed piece is a whole piece but the
// last, and runs of unchanged ones lie between them.
inline constexpr std::uint64_t delta_piece_limit(std::uint64_t size) {
    return 2 * (size / DELTA_PIECE_SIZE + 1) + 1;
}

// ZIP compression methods the rebuild can reproduce.
inline constexpr std::uint8_t ZIP_METHOD_STORE = 0;
inline constexpr std::uint8_t ZIP_METHOD_DEFLATE = 8;
// The zlib level the package writer deflates with. A delta rebuilds every deflated entry it does not
// carry, so the level decides the rebuild's cost: level 1 deflates several times faster than level 9
// for a few percent more bytes on text, and compressed game data is stored anyway.
inline constexpr int PACKAGE_DEFLATE_LEVEL = 1;

struct DeltaHeader {
    std::string base_version;
    std::string target_version;
    std::array<unsigned char, 32> full_sha256{};
    std::uint64_t full_size = 0;
};

// The base version a delta asset's FileName names: the text after the last "_" up to ".nupkg", as
// in "ZorvanTest-1.4.0-delta_1.3.0.nupkg". Semantic versions never hold "_", so this is unambiguous.
std::optional<std::string> delta_base_version(std::string_view file_name);

// The first asset of Type "delta" (ASCII case ignored) that brings `target`'s Version from `installed`.
std::optional<Asset> find_delta(const Feed& feed, const Asset& target, std::string_view installed);

// The file name the release tool gives a delta from `base` to `target` of `id`.
std::string delta_file_name(std::string_view id, std::string_view target, std::string_view base);

std::expected<DeltaHeader, std::string> read_delta_header(const std::filesystem::path& delta);

// The package a rebuild must produce, as the signed feed's full asset gives it.
struct DeltaTarget {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;  // hex, either case
};
DeltaTarget delta_target_of(const Asset& full);

// Writes the full package to `out` from `delta` and the files in `base_folder`. Before the first byte
// is written the delta must start from `installed_version`, bring exactly `target` (version, size,
// SHA-256) and keep to the limits above; a base file is read only when its name
// passes the package reader's rules and it is a regular file inside `base_folder`. Reads
// `base_folder`, writes only `out`, never more than `target.size` bytes. Returns the lowercase hex
// SHA-256 of what it wrote, computed while writing; any failure (an exception on any of its threads
// included) is the text that says why the delta was refused.
std::expected<std::string, std::string> apply_delta(const std::filesystem::path& delta,
                                                    const std::filesystem::path& base_folder,
                                                    std::string_view installed_version,
                                                    const DeltaTarget& target,
                                                    const std::filesystem::path& out);

// Where each file entry's stored bytes lie inside a ZIP, in file order; the publisher's view of a
// package when it writes a delta.
struct ZipPayload {
    std::string name;
    std::uint16_t method = 0;
    std::uint64_t offset = 0;  // first byte of the entry's (compressed) data
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
};
std::expected<std::vector<ZipPayload>, std::string> read_zip_payloads(const std::filesystem::path& zip);

// Deflates a stream exactly as the package writer does, so a rebuilt entry has the same bytes.
class Deflater {
public:
    explicit Deflater(int level = PACKAGE_DEFLATE_LEVEL);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }
    // Appends the compressed bytes of `input` (and of the end of the stream when `finish`) to `out`.
    bool feed(std::string_view input, bool finish, std::string& out);

private:
    void* stream_ = nullptr;
    bool ok_ = false;
};

}  // namespace zorvan::framework
