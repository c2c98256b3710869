#pragma once
// The delta file's layout, shared by the release tool that writes it and the framework that reads it:
// entry kinds, piece kinds, field encodings, the bounds both sides keep, and the one parser of a
// delta file. The format is described in docs/delta-format.md.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/package_writer.hpp"

namespace zorvan::framework {

inline constexpr char DELTA_MAGIC[8] = {'Z', 'V', 'D', 'E', 'L', 'T', 'A', '5'};

// Where an entry's content comes from: the low bits of its kind byte.
inline constexpr std::uint8_t DELTA_DIRECTORY = 0;  // a folder entry, no content
inline constexpr std::uint8_t DELTA_SAME = 1;       // the base file of the same name, whole
inline constexpr std::uint8_t DELTA_MOVED = 2;      // another base file, whole
inline constexpr std::uint8_t DELTA_PATCH = 3;      // pieces against a base file
inline constexpr std::uint8_t DELTA_NEW = 4;        // pieces from the data section alone
inline constexpr std::uint8_t DELTA_SOURCE_MASK = 0x0f;
// The kind byte's flag for an entry the package deflates.
inline constexpr std::uint8_t DELTA_DEFLATED = 0x10;

// Pieces of a patched or new entry.
inline constexpr std::uint8_t DELTA_PIECE_COPY = 0;
inline constexpr std::uint8_t DELTA_PIECE_ZSTD = 1;
inline constexpr std::uint8_t DELTA_PIECE_RAW = 2;

// The most content one RAW piece makes. A ZSTD piece lies inside one PACKAGE_DEFLATE_CHUNK of its
// entry's content, so the writer's read of one chunk decodes whole frames.
inline constexpr std::uint64_t DELTA_PIECE_SIZE = std::uint64_t{4} << 20;
// How far around a changed piece's estimated base position the writer references the base.
inline constexpr std::uint64_t DELTA_PREFIX_SLACK = std::uint64_t{2} << 20;
// Upper bounds the reader enforces, so a hostile delta cannot ask for much memory.
inline constexpr std::uint64_t DELTA_MAX_PREFIX = PACKAGE_DEFLATE_CHUNK + 2 * DELTA_PREFIX_SLACK;
inline constexpr int DELTA_WINDOW_LOG = 24;  // 16 MiB
// The metadata is decoded whole into memory.
inline constexpr std::uint64_t DELTA_MAX_METADATA = std::uint64_t{16} << 20;
// Copies shorter than this are not worth a piece of their own: the writer leaves them to zstd, and
// the piece bound below is counted in them.
inline constexpr std::uint64_t DELTA_MIN_COPY = std::uint64_t{64} << 10;
// Pieces of all entries together, so the reader's bookkeeping stays small.
inline constexpr std::uint64_t DELTA_MAX_PIECES = std::uint64_t{1} << 19;
inline constexpr std::size_t DELTA_MAX_VERSION_TEXT = 256;
// A ZIP entry name's limit.
inline constexpr std::size_t DELTA_MAX_NAME = 0xffff;

// What a rebuild may cost, from the full package's signed size alone, so a hostile delta cannot turn
// a small download into lost disk, memory or hours of work. The writer keeps to the same bounds (an
// entry beyond them travels as pieces of its own), so every delta it writes passes.
// Entries: every entry costs the package far more than 32 bytes of headers alone.
inline constexpr std::uint64_t delta_entry_limit(std::uint64_t full_size) {
    return std::min<std::uint64_t>(full_size / 32 + 64, std::uint64_t{1} << 18);
}
// Bytes the entries cost to make: their content (read from the base, decoded or deflated) plus every
// base prefix their ZSTD pieces load. All entries together stay within this.
inline constexpr std::uint64_t delta_work_limit(std::uint64_t full_size) {
    constexpr std::uint64_t SLACK = std::uint64_t{1} << 30;
    return full_size > (UINT64_MAX - SLACK) / 4 ? UINT64_MAX : 4 * full_size + SLACK;
}
// Pieces of an entry of `size` content bytes: copies of at least DELTA_MIN_COPY bytes, the changed
// runs between them, and those runs cut at chunk edges and into DELTA_PIECE_SIZE pieces.
inline constexpr std::uint64_t delta_piece_limit(std::uint64_t size) {
    return 3 * (size / DELTA_MIN_COPY + 1);
}

struct DeltaHeader {
    std::string base_version;
    std::string target_version;
    std::array<unsigned char, 32> full_sha256{};
    std::uint64_t full_size = 0;
    std::uint64_t metadata_packed = 0;  // bytes of the metadata's zstd frame
    std::uint64_t metadata_size = 0;    // bytes it decodes to
};

struct DeltaPiece {
    std::uint8_t kind = DELTA_PIECE_COPY;
    std::uint64_t base_offset = 0;    // COPY: where its bytes start in the base file; ZSTD: the prefix's
    std::uint64_t prefix_length = 0;  // ZSTD
    std::uint64_t length = 0;         // content bytes it makes
    std::uint64_t data_offset = 0;    // ZSTD, RAW: its frame or bytes in the delta file
    std::uint64_t data_length = 0;
    std::uint64_t content_offset = 0;  // where its bytes start in the entry's content (reader)
};

// One entry of the target package, in package order.
struct DeltaEntry {
    std::string name;
    std::uint8_t source = DELTA_DIRECTORY;
    bool deflate = false;
    std::uint32_t mode = 0;
    std::string base_name;       // MOVED, PATCH: the base file; empty for PATCH: the entry's own name
    std::uint64_t base_size = 0;  // PATCH: the base file's size the pieces were made against
    std::uint64_t size = 0;       // PATCH, NEW: content bytes; SAME, MOVED: the base file's size as found
    std::size_t first_piece = 0, piece_count = 0;  // into ParsedDelta::pieces
    bool directory() const { return source == DELTA_DIRECTORY; }
    // The base file it reads, if any.
    const std::string& base() const { return base_name.empty() ? name : base_name; }
};

// A whole delta, every field checked against the bounds above before anything is rebuilt. The sizes
// of SAME and MOVED entries are known only once their base files are found, so their work is added
// then (delta_work_limit less `work` is what they may still cost).
struct ParsedDelta {
    DeltaHeader header;
    std::vector<DeltaEntry> entries;
    std::vector<DeltaPiece> pieces;
    std::uint64_t work = 0;
};

std::expected<DeltaHeader, std::string> read_delta_header(const std::filesystem::path& delta);
// Reads and checks a whole delta file for a full package of `header.full_size` bytes.
std::expected<ParsedDelta, std::string> parse_delta(const std::filesystem::path& delta);

// The base file name rules: a base file is named like a package entry.
std::expected<std::filesystem::path, std::string> delta_base_relative_path(const std::string& name);

// Encoding, for the writer and for tests that build deltas field by field.
void put_delta_number(std::string& out, std::uint64_t value, int width);
void put_delta_varint(std::string& out, std::uint64_t value);
void put_delta_text(std::string& out, std::string_view text);
// The file's header before the metadata.
std::string encode_delta_header(const DeltaHeader& header);
// The metadata of `entries` (each with its pieces from `pieces`), whose ZSTD and RAW data follow the
// metadata in the same order.
std::string encode_delta_metadata(const std::vector<DeltaEntry>& entries, const std::vector<DeltaPiece>& pieces);
// The metadata's zstd frame.
std::expected<std::string, std::string> compress_delta_metadata(std::string_view metadata);

}  // namespace zorvan::framework
