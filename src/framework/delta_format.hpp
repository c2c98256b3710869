#pragma once
// The delta file's layout, shared by the release tool that writes it and the framework that reads it:
// record tags, field encodings, the bounds both sides keep, and the one parser of a delta file.
// The format is described in docs/delta-format.md.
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

inline constexpr char DELTA_MAGIC[8] = {'Z', 'V', 'D', 'E', 'L', 'T', 'A', '4'};

// Records of the metadata.
inline constexpr std::uint8_t DELTA_END = 0;
inline constexpr std::uint8_t DELTA_BYTES = 1;   // bytes held in the metadata
inline constexpr std::uint8_t DELTA_DATA = 2;    // bytes of the data section
inline constexpr std::uint8_t DELTA_HEADER = 3;  // a local header derived from the central directory
inline constexpr std::uint8_t DELTA_ENTRY = 4;   // an entry rebuilt from the installed files
// An ENTRY's flags.
inline constexpr std::uint8_t DELTA_ENTRY_DERIVED_HEADER = 1;
// Where an entry's content comes from.
inline constexpr std::uint8_t DELTA_FROM_BASE = 0;
inline constexpr std::uint8_t DELTA_FROM_PATCH = 1;
// Pieces of a patched entry.
inline constexpr std::uint8_t DELTA_PIECE_COPY = 0;
inline constexpr std::uint8_t DELTA_PIECE_ZSTD = 1;
inline constexpr std::uint8_t DELTA_PIECE_RAW = 2;

// The most content one ZSTD or RAW piece makes.
inline constexpr std::uint64_t DELTA_PIECE_SIZE = std::uint64_t{4} << 20;
// How far around a changed piece's estimated base position the writer references the base.
inline constexpr std::uint64_t DELTA_PREFIX_SLACK = std::uint64_t{2} << 20;
// Upper bounds the reader enforces, so a hostile delta cannot ask for much memory.
inline constexpr std::uint64_t DELTA_MAX_PREFIX = DELTA_PIECE_SIZE + 2 * DELTA_PREFIX_SLACK;
inline constexpr int DELTA_WINDOW_LOG = 24;  // 16 MiB: one piece plus its prefix
// The metadata is decoded whole into memory.
inline constexpr std::uint64_t DELTA_MAX_METADATA = std::uint64_t{16} << 20;
// Copies shorter than this are not worth a piece of their own: the writer leaves them to zstd, and
// the piece bound below is counted in them.
inline constexpr std::uint64_t DELTA_MIN_COPY = std::uint64_t{64} << 10;
// Pieces of all entries together, so the reader's bookkeeping stays small.
inline constexpr std::uint64_t DELTA_MAX_PIECES = std::uint64_t{1} << 19;
inline constexpr std::size_t DELTA_MAX_VERSION_TEXT = 256;

// What a rebuild may cost, from the full package's signed size alone, so a hostile delta cannot turn
// a small download into lost disk, memory or hours of work. The writer keeps to the same bounds (an
// entry beyond them travels as bytes), so every delta it writes passes.
// Records: an honest package spends far more than 32 bytes per record on headers alone.
inline constexpr std::uint64_t delta_record_limit(std::uint64_t full_size) {
    return std::min<std::uint64_t>(full_size / 32 + 64, std::uint64_t{1} << 18);
}
// Bytes an entry costs to make: its content (read from the base, decoded or deflated) plus every
// base prefix its patch pieces load. All entries together stay within this.
inline constexpr std::uint64_t delta_work_limit(std::uint64_t full_size) {
    constexpr std::uint64_t SLACK = std::uint64_t{1} << 30;
    return full_size > (UINT64_MAX - SLACK) / 4 ? UINT64_MAX : 4 * full_size + SLACK;
}
// Pieces of a patched entry of `size` content bytes: copies of at least DELTA_MIN_COPY bytes, the
// changed runs between them, and those runs cut into DELTA_PIECE_SIZE pieces.
inline constexpr std::uint64_t delta_piece_limit(std::uint64_t size) {
    return 3 * (size / DELTA_MIN_COPY + 1);
}

// ZIP compression methods the rebuild can reproduce.
inline constexpr std::uint8_t ZIP_METHOD_STORE = 0;
inline constexpr std::uint8_t ZIP_METHOD_DEFLATE = 8;

// One entry of a ZIP's central directory. The 32-bit fields are kept as written, so a local header
// derived from them has the package's own bytes; the sizes and offset are the ZIP64 ones if present.
struct ZipCentralEntry {
    std::string name;
    std::uint16_t version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, packed32 = 0, size32 = 0;
    std::uint64_t packed = 0, size = 0, local_offset = 0;
};
// The entries a central directory holds from the start of `bytes` on, until the first bytes that are
// not a central directory entry; at most `limit` of them.
std::expected<std::vector<ZipCentralEntry>, std::string> parse_central_directory(std::string_view bytes,
                                                                                 std::uint64_t limit);
// The local header a central directory entry implies: its fields, its name, no extra field.
std::string derived_local_header(const ZipCentralEntry& entry);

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
};

struct DeltaRecord {
    std::uint8_t tag = DELTA_END;
    std::uint64_t out_offset = 0;  // where its bytes go in the package
    std::uint64_t length = 0;      // output bytes it makes
    std::uint64_t offset = 0;      // BYTES: in the metadata; DATA: in the delta file
    std::uint32_t entry = 0;       // HEADER, ENTRY: the central directory entry
    std::uint8_t flags = 0, level = 0, source = DELTA_FROM_BASE;  // ENTRY
    std::uint64_t base_size = 0;                                  // ENTRY patched from its base file
    std::size_t first_piece = 0, piece_count = 0;                 // into ParsedDelta::pieces
};

// A whole delta, every field checked against the bounds above before anything is rebuilt. The
// records cover the package from its start to its central directory, which `tail()` then holds.
struct ParsedDelta {
    DeltaHeader header;
    std::string metadata;
    std::uint64_t tail_offset = 0, tail_length = 0;  // in the metadata
    std::vector<ZipCentralEntry> central;
    std::vector<DeltaRecord> records;
    std::vector<DeltaPiece> pieces;
    std::uint64_t work = 0;

    std::string_view tail() const { return std::string_view(metadata).substr(tail_offset, tail_length); }
    std::string_view bytes_of(const DeltaRecord& record) const {
        return std::string_view(metadata).substr(record.offset, record.length);
    }
    // An ENTRY's local header, empty unless the record derives it.
    std::string local_header_of(const DeltaRecord& record) const;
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
// An ENTRY record and its pieces; the data of ZSTD and RAW pieces goes in the data section.
void encode_delta_entry(std::string& metadata, std::uint32_t entry, std::uint8_t flags, std::uint8_t level,
                        std::uint8_t source, std::uint64_t base_size, const std::vector<DeltaPiece>& pieces);
// The metadata's zstd frame.
std::expected<std::string, std::string> compress_delta_metadata(std::string_view metadata);

}  // namespace zorvan::framework
