// The delta file's one parser and its encoders.
#include "framework/delta_format.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: a frame's window before it is decoded
#include <zstd.h>

#include <cstring>
#include <fstream>

#include "framework/entry_names.hpp"
#include "framework/package.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t CENTRAL_FIXED = 46;
// The metadata frame's window: it is decoded in one step into a buffer of its declared size.
constexpr int METADATA_WINDOW_LOG = 24;

std::string in_quotes(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text);
    quoted += '"';
    return quoted;
}

std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// Fields of the delta file itself.
class FileReader {
public:
    explicit FileReader(const fs::path& path) : in_(platform::file_call_path(path), std::ios::binary) {
        if (!in_.is_open()) return;
        in_.seekg(0, std::ios::end);
        const auto end = in_.tellg();
        size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        in_.seekg(0);
    }
    bool is_open() const { return in_.is_open(); }
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t left() const { return size_ - position_; }
    bool bytes(char* out, std::size_t size) {
        if (size > left()) return false;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(position_));
        in_.read(out, static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in_.gcount()) != size) return false;
        position_ += size;
        return true;
    }
    bool number(int width, std::uint64_t& value) {
        unsigned char raw[8] = {};
        if (!bytes(reinterpret_cast<char*>(raw), static_cast<std::size_t>(width))) return false;
        value = le(raw, width);
        return true;
    }
    bool text(std::size_t limit, std::string& value) {
        std::uint64_t length = 0;
        if (!number(4, length) || length > limit || length > left()) return false;
        value.assign(static_cast<std::size_t>(length), '\0');
        return bytes(value.data(), value.size());
    }
    // `size` bytes at `offset` without moving on.
    bool peek_at(std::uint64_t offset, char* out, std::size_t size) {
        if (offset > size_ || size > size_ - offset) return false;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(out, static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(in_.gcount()) == size;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

// The decoded metadata, read front to back.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t position() const { return at_; }
    bool at_end() const { return at_ == bytes_.size(); }
    bool byte(std::uint8_t& value) {
        if (at_ >= bytes_.size()) return false;
        value = static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    // Seven bits a byte, lowest first; at most ten bytes and no bits beyond 64.
    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            if (shift == 63 && (b & 0x7e) != 0) return false;
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool skip(std::uint64_t n) {
        if (n > bytes_.size() - at_) return false;
        at_ += n;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::expected<DeltaHeader, std::string> read_header(FileReader& reader) {
    char magic[sizeof DELTA_MAGIC];
    if (!reader.bytes(magic, sizeof magic) || std::memcmp(magic, DELTA_MAGIC, sizeof magic - 1) != 0)
        return Failure("not a delta package");
    if (magic[sizeof magic - 1] != DELTA_MAGIC[sizeof magic - 1])
        return Failure("a delta of format version " + std::string(1, magic[sizeof magic - 1]) +
                       ", this launcher reads version " + std::string(1, DELTA_MAGIC[sizeof magic - 1]));
    DeltaHeader header;
    if (!reader.text(DELTA_MAX_VERSION_TEXT, header.base_version) ||
        !reader.text(DELTA_MAX_VERSION_TEXT, header.target_version) ||
        !reader.bytes(reinterpret_cast<char*>(header.full_sha256.data()), header.full_sha256.size()) ||
        !reader.number(8, header.full_size) || !reader.number(8, header.metadata_packed) ||
        !reader.number(8, header.metadata_size))
        return Failure("damaged delta header");
    return header;
}

// A zstd frame is decoded only when its window fits `window_log` and it states the length it
// makes (`required`) or, when it states one, the expected length.
std::expected<void, std::string> check_frame_header(std::string_view head, std::uint64_t length,
                                                    int window_log, bool required, std::string_view what) {
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) != 0 || frame.frameType != ZSTD_frame)
        return Failure(std::string(what) + " is not a zstd frame");
    if (frame.windowSize > (std::uint64_t{1} << window_log))
        return Failure(std::string(what) + "'s window is over " + std::to_string((1 << window_log) >> 20) +
                       " MiB");
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? required : frame.frameContentSize != length)
        return Failure(std::string(what) + "'s size differs from its record");
    return {};
}

std::expected<std::string, std::string> read_metadata(FileReader& reader, const DeltaHeader& header) {
    if (header.metadata_size > DELTA_MAX_METADATA)
        return Failure("the delta's metadata is over " + std::to_string(DELTA_MAX_METADATA >> 20) + " MiB");
    if (header.metadata_packed == 0 || header.metadata_packed > ZSTD_compressBound(DELTA_MAX_METADATA))
        return Failure("damaged delta metadata");
    if (header.metadata_packed > reader.left()) return Failure("the delta ends early");
    std::string frame(static_cast<std::size_t>(header.metadata_packed), '\0');
    if (!reader.bytes(frame.data(), frame.size())) return Failure("the delta ends early");
    if (auto checked = check_frame_header(frame, header.metadata_size, METADATA_WINDOW_LOG, true,
                                          "the delta's metadata");
        !checked)
        return std::unexpected(checked.error());
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        return Failure("the delta's metadata is not exactly one zstd frame");
    std::string metadata(static_cast<std::size_t>(header.metadata_size), '\0');
    platform::CHandle<ZSTD_DCtx, ZSTD_freeDCtx> context(ZSTD_createDCtx());
    if (!context) return Failure("cannot start zstd");
    const std::size_t got =
        ZSTD_decompressDCtx(context.get(), metadata.data(), metadata.size(), frame.data(), frame.size());
    if (ZSTD_isError(got) || got != metadata.size()) return Failure("the delta's metadata does not decode");
    return metadata;
}

// Everything in one parse: the tail, then the records, each checked as it is read.
class Parser {
public:
    Parser(FileReader& file, ParsedDelta& delta)
        : file_(file),
          delta_(delta),
          cursor_(delta.metadata),
          record_limit_(delta_record_limit(delta.header.full_size)),
          work_limit_(delta_work_limit(delta.header.full_size)) {}

    std::expected<void, std::string> run() {
        std::uint64_t tail_length = 0;
        if (!cursor_.varint(tail_length) || tail_length > delta_.metadata.size() - cursor_.position())
            return Failure("damaged delta metadata");
        if (tail_length > delta_.header.full_size) return Failure("the rebuilt package is too long");
        delta_.tail_offset = cursor_.position();
        delta_.tail_length = tail_length;
        cursor_.skip(tail_length);
        auto central = parse_central_directory(delta_.tail(), record_limit_);
        if (!central) return std::unexpected(central.error());
        delta_.central = std::move(*central);
        end_ = delta_.header.full_size - tail_length;
        data_ = file_.position();
        for (std::uint64_t records = 0;;) {
            std::uint8_t tag = 0;
            if (!cursor_.byte(tag)) return Failure("the delta's records end early");
            if (tag == DELTA_END) break;
            if (++records > record_limit_)
                return Failure("the delta has more than " + std::to_string(record_limit_) + " records");
            DeltaRecord& record = delta_.records.emplace_back();
            record.tag = tag;
            record.out_offset = out_;
            if (auto read = this->record(record); !read) return read;
            if (record.length == 0) return Failure("a record makes no bytes");
            if (record.length > end_ - out_) return Failure("the rebuilt package is too long");
            out_ += record.length;
        }
        if (!cursor_.at_end()) return Failure("bytes after the end of the delta's records");
        if (data_ < file_.size()) return Failure("bytes after the end of the delta");
        if (out_ != end_) return Failure("the delta makes fewer bytes than the package");
        return {};
    }

private:
    // `n` bytes of the data section, in record order.
    std::expected<std::uint64_t, std::string> take_data(std::uint64_t n) {
        if (n > file_.size() - data_) return Failure("the delta ends early");
        const std::uint64_t at = data_;
        data_ += n;
        return at;
    }

    std::expected<void, std::string> record(DeltaRecord& record) {
        std::uint64_t value = 0;
        switch (record.tag) {
            case DELTA_BYTES:
                if (!cursor_.varint(value) || value > delta_.metadata.size() - cursor_.position())
                    return Failure("damaged delta metadata");
                record.offset = cursor_.position();
                record.length = value;
                cursor_.skip(value);
                return {};
            case DELTA_DATA: {
                if (!cursor_.varint(value)) return Failure("damaged delta metadata");
                auto at = take_data(value);
                if (!at) return std::unexpected(at.error());
                record.offset = *at;
                record.length = value;
                return {};
            }
            case DELTA_HEADER: {
                auto entry = next_entry();
                if (!entry) return std::unexpected(entry.error());
                record.entry = *entry;
                record.length = derived_local_header(delta_.central[*entry]).size();
                return {};
            }
            case DELTA_ENTRY:
                return entry(record);
            default:
                return Failure("unknown delta record");
        }
    }

    // Central directory entries are used in order, each at most once.
    std::expected<std::uint32_t, std::string> next_entry() {
        std::uint64_t index = 0;
        if (!cursor_.varint(index)) return Failure("damaged delta metadata");
        if (index >= delta_.central.size() || (used_ && index <= last_entry_))
            return Failure("a record names no central directory entry, or one already used");
        used_ = true;
        last_entry_ = index;
        return static_cast<std::uint32_t>(index);
    }

    std::expected<void, std::string> entry(DeltaRecord& record) {
        auto index = next_entry();
        if (!index) return std::unexpected(index.error());
        record.entry = *index;
        const ZipCentralEntry& entry = delta_.central[*index];
        if (!cursor_.byte(record.flags) || !cursor_.byte(record.level) || !cursor_.byte(record.source) ||
            (record.flags & ~DELTA_ENTRY_DERIVED_HEADER) != 0)
            return Failure("damaged entry record");
        if (entry.method == ZIP_METHOD_STORE
                ? entry.packed != entry.size || record.level != 0
                : entry.method != ZIP_METHOD_DEFLATE || record.level < 1 || record.level > 9)
            return Failure("damaged entry record of " + in_quotes(entry.name));
        if (entry.packed == 0) return Failure("an entry record makes no bytes");
        if (auto relative = delta_base_relative_path(entry.name); !relative)
            return std::unexpected(relative.error());
        record.length = entry.packed;
        if (record.flags & DELTA_ENTRY_DERIVED_HEADER) {
            const std::uint64_t header = derived_local_header(entry).size();
            if (record.length > UINT64_MAX - header) return Failure("the rebuilt package is too long");
            record.length += header;
        }
        std::uint64_t work = entry.size;
        if (record.source == DELTA_FROM_BASE) {
            record.base_size = entry.size;
        } else if (record.source == DELTA_FROM_PATCH) {
            std::uint64_t count = 0;
            if (!cursor_.varint(record.base_size) || !cursor_.varint(count)) return Failure("damaged patch");
            if (count == 0 || count > delta_piece_limit(entry.size) ||
                count > DELTA_MAX_PIECES - delta_.pieces.size())
                return Failure("a patch has too many pieces");
            record.first_piece = delta_.pieces.size();
            record.piece_count = static_cast<std::size_t>(count);
            std::uint64_t position = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                DeltaPiece& piece = delta_.pieces.emplace_back();
                if (auto read = this->piece(piece, record.base_size); !read) return read;
                if (piece.length == 0) return Failure("a patch piece makes no bytes");
                if (piece.length > entry.size - position) return Failure("a patch makes more than its entry");
                position += piece.length;
                if (piece.kind == DELTA_PIECE_ZSTD) {
                    if (piece.prefix_length > UINT64_MAX - work)
                        return Failure("a patch asks for too much work");
                    work += piece.prefix_length;
                }
            }
            if (position != entry.size) return Failure("a patch makes less than its entry");
        } else {
            return Failure("unknown entry source");
        }
        if (work > work_limit_ - delta_.work)
            return Failure("the delta asks for more work than " + std::to_string(work_limit_) +
                           " bytes of installed content");
        delta_.work += work;
        return {};
    }

    std::expected<void, std::string> piece(DeltaPiece& piece, std::uint64_t base_size) {
        if (!cursor_.byte(piece.kind)) return Failure("damaged patch");
        if (piece.kind == DELTA_PIECE_COPY) {
            if (!cursor_.varint(piece.base_offset) || !cursor_.varint(piece.length) ||
                piece.base_offset > base_size || piece.length > base_size - piece.base_offset)
                return Failure("damaged patch: a copy outside its base file");
            return {};
        }
        if (piece.kind == DELTA_PIECE_RAW) {
            if (!cursor_.varint(piece.length) || piece.length > DELTA_PIECE_SIZE)
                return Failure("damaged patch");
            auto at = take_data(piece.length);
            if (!at) return std::unexpected(at.error());
            piece.data_offset = *at;
            piece.data_length = piece.length;
            return {};
        }
        if (piece.kind != DELTA_PIECE_ZSTD) return Failure("unknown patch piece");
        if (!cursor_.varint(piece.base_offset) || !cursor_.varint(piece.prefix_length) ||
            !cursor_.varint(piece.length) || !cursor_.varint(piece.data_length) ||
            piece.prefix_length > DELTA_MAX_PREFIX || piece.base_offset > base_size ||
            piece.prefix_length > base_size - piece.base_offset || piece.length > DELTA_PIECE_SIZE ||
            piece.data_length == 0 || piece.data_length > ZSTD_compressBound(DELTA_PIECE_SIZE))
            return Failure("damaged patch");
        auto at = take_data(piece.data_length);
        if (!at) return std::unexpected(at.error());
        piece.data_offset = *at;
        std::string head(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.data_length, ZSTD_FRAMEHEADERSIZE_MAX)),
            '\0');
        if (!file_.peek_at(piece.data_offset, head.data(), head.size()))
            return Failure("the delta ends early");
        auto checked = check_frame_header(head, piece.length, DELTA_WINDOW_LOG, false, "a patch frame");
        if (!checked) return std::unexpected(checked.error());
        return {};
    }

    FileReader& file_;
    ParsedDelta& delta_;
    Cursor cursor_;
    std::uint64_t record_limit_, work_limit_;
    std::uint64_t out_ = 0, end_ = 0, data_ = 0;
    std::uint64_t last_entry_ = 0;
    bool used_ = false;
};

}  // namespace

std::expected<std::vector<ZipCentralEntry>, std::string> parse_central_directory(std::string_view bytes,
                                                                                 std::uint64_t limit) {
    std::vector<ZipCentralEntry> entries;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at + 4 <= bytes.size() && le(p + at, 4) == CENTRAL_SIGNATURE;) {
        if (entries.size() >= limit) return Failure("the central directory has too many entries");
        if (bytes.size() - at < CENTRAL_FIXED) return Failure("damaged central directory");
        const unsigned char* fixed = p + at;
        const std::size_t name_length = le(fixed + 28, 2), extra_length = le(fixed + 30, 2),
                          comment_length = le(fixed + 32, 2);
        if (bytes.size() - at - CENTRAL_FIXED < name_length + extra_length + comment_length)
            return Failure("damaged central directory");
        ZipCentralEntry& entry = entries.emplace_back();
        entry.version_needed = static_cast<std::uint16_t>(le(fixed + 6, 2));
        entry.flags = static_cast<std::uint16_t>(le(fixed + 8, 2));
        entry.method = static_cast<std::uint16_t>(le(fixed + 10, 2));
        entry.time = static_cast<std::uint16_t>(le(fixed + 12, 2));
        entry.date = static_cast<std::uint16_t>(le(fixed + 14, 2));
        entry.crc = static_cast<std::uint32_t>(le(fixed + 16, 4));
        entry.packed32 = static_cast<std::uint32_t>(le(fixed + 20, 4));
        entry.size32 = static_cast<std::uint32_t>(le(fixed + 24, 4));
        entry.packed = entry.packed32;
        entry.size = entry.size32;
        entry.local_offset = le(fixed + 42, 4);
        entry.name.assign(bytes.substr(at + CENTRAL_FIXED, name_length));
        // ZIP64: the fields at their 32-bit maximum follow in the extra field, in this order.
        const unsigned char* extra = fixed + CENTRAL_FIXED + name_length;
        for (std::size_t x = 0; x + 4 <= extra_length;) {
            const std::size_t id = le(extra + x, 2), length = le(extra + x + 2, 2);
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                std::size_t field = x + 4;
                for (std::uint64_t* value : {&entry.size, &entry.packed, &entry.local_offset}) {
                    if (*value != 0xffffffff || field + 8 > x + 4 + length) continue;
                    *value = le(extra + field, 8);
                    field += 8;
                }
            }
            x += 4 + length;
        }
        at += CENTRAL_FIXED + name_length + extra_length + comment_length;
    }
    return entries;
}

std::string derived_local_header(const ZipCentralEntry& entry) {
    std::string out;
    put_delta_number(out, LOCAL_SIGNATURE, 4);
    put_delta_number(out, entry.version_needed, 2);
    put_delta_number(out, entry.flags, 2);
    put_delta_number(out, entry.method, 2);
    put_delta_number(out, entry.time, 2);
    put_delta_number(out, entry.date, 2);
    put_delta_number(out, entry.crc, 4);
    put_delta_number(out, entry.packed32, 4);
    put_delta_number(out, entry.size32, 4);
    put_delta_number(out, entry.name.size(), 2);
    put_delta_number(out, 0, 2);
    return out + entry.name;
}

std::string ParsedDelta::local_header_of(const DeltaRecord& record) const {
    if (record.tag == DELTA_HEADER ||
        (record.tag == DELTA_ENTRY && (record.flags & DELTA_ENTRY_DERIVED_HEADER)))
        return derived_local_header(central[record.entry]);
    return {};
}

std::expected<DeltaHeader, std::string> read_delta_header(const fs::path& delta) {
    FileReader reader(delta);
    if (!reader.is_open()) return Failure("cannot open the delta package");
    return read_header(reader);
}

std::expected<ParsedDelta, std::string> parse_delta(const fs::path& path) {
    FileReader reader(path);
    if (!reader.is_open()) return Failure("cannot open the delta package");
    ParsedDelta delta;
    auto header = read_header(reader);
    if (!header) return std::unexpected(header.error());
    delta.header = std::move(*header);
    auto metadata = read_metadata(reader, delta.header);
    if (!metadata) return std::unexpected(metadata.error());
    delta.metadata = std::move(*metadata);
    Parser parser(reader, delta);
    if (auto parsed = parser.run(); !parsed) return std::unexpected(parsed.error());
    return delta;
}

std::expected<fs::path, std::string> delta_base_relative_path(const std::string& name) {
    if (name.empty() || entry_name_has_root(name) || entry_is_directory(name) ||
        name.find('\\') != std::string::npos)
        return Failure("base file name refused: " + in_quotes(name));
    auto relative = package_entry_destination(name);
    if (!relative || relative->empty()) return Failure("base file name refused: " + in_quotes(name));
    return std::move(*relative);
}

void put_delta_number(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_delta_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_delta_text(std::string& out, std::string_view text) {
    put_delta_number(out, text.size(), 4);
    out.append(text);
}

std::string encode_delta_header(const DeltaHeader& header) {
    std::string out(DELTA_MAGIC, sizeof DELTA_MAGIC);
    put_delta_text(out, header.base_version);
    put_delta_text(out, header.target_version);
    out.append(reinterpret_cast<const char*>(header.full_sha256.data()), header.full_sha256.size());
    put_delta_number(out, header.full_size, 8);
    put_delta_number(out, header.metadata_packed, 8);
    put_delta_number(out, header.metadata_size, 8);
    return out;
}

void encode_delta_entry(std::string& metadata, std::uint32_t entry, std::uint8_t flags, std::uint8_t level,
                        std::uint8_t source, std::uint64_t base_size, const std::vector<DeltaPiece>& pieces) {
    metadata += static_cast<char>(DELTA_ENTRY);
    put_delta_varint(metadata, entry);
    metadata += static_cast<char>(flags);
    metadata += static_cast<char>(level);
    metadata += static_cast<char>(source);
    if (source != DELTA_FROM_PATCH) return;
    put_delta_varint(metadata, base_size);
    put_delta_varint(metadata, pieces.size());
    for (const DeltaPiece& piece : pieces) {
        metadata += static_cast<char>(piece.kind);
        if (piece.kind == DELTA_PIECE_COPY) {
            put_delta_varint(metadata, piece.base_offset);
            put_delta_varint(metadata, piece.length);
        } else if (piece.kind == DELTA_PIECE_RAW) {
            put_delta_varint(metadata, piece.length);
        } else {
            put_delta_varint(metadata, piece.base_offset);
            put_delta_varint(metadata, piece.prefix_length);
            put_delta_varint(metadata, piece.length);
            put_delta_varint(metadata, piece.data_length);
        }
    }
}

std::expected<std::string, std::string> compress_delta_metadata(std::string_view metadata) {
    if (metadata.size() > DELTA_MAX_METADATA)
        return Failure("the delta's metadata is over " + std::to_string(DELTA_MAX_METADATA >> 20) + " MiB");
    platform::CHandle<ZSTD_CCtx, ZSTD_freeCCtx> context(ZSTD_createCCtx());
    if (!context) return Failure("cannot start zstd");
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, METADATA_WINDOW_LOG);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    std::string frame(ZSTD_compressBound(metadata.size()), '\0');
    const std::size_t n =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), metadata.data(), metadata.size());
    if (ZSTD_isError(n)) return Failure(std::string("zstd: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

}  // namespace zorvan::framework
