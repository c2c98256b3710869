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

// The metadata frame's window: it is decoded in one step into a buffer of its declared size.
constexpr int METADATA_WINDOW_LOG = 24;

// Little-endian: starts at the highest byte and shifts each earlier one in below it, so the bytes
// 01 02 at width 2 give 0x0201, or 513. A width above 8 would push the first bytes out of the
// result.
std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// Fields of the delta file itself.
class FileReader {
public:
    // The size is taken once here, and later bounds are checked against it. When the file does not
    // open, the size stays 0 and the caller learns of it through is_open().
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
    // Cannot wrap: position_ moves on only by sizes already checked against what is left.
    std::uint64_t left() const { return size_ - position_; }
    // All or nothing: position_ moves on only after a complete read, so a failed call leaves it
    // where it was.
    bool bytes(char* out, std::size_t size) {
        if (size > left()) return false;
        // peek_at() moves the stream and a short read leaves its error bits set, so every read
        // clears the state and seeks to its own place first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(position_));
        in_.read(out, static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in_.gcount()) != size) return false;
        position_ += size;
        return true;
    }
    // raw holds 8 bytes, so width must not be larger.
    bool number(int width, std::uint64_t& value) {
        unsigned char raw[8] = {};
        if (!bytes(reinterpret_cast<char*>(raw), static_cast<std::size_t>(width))) return false;
        value = le(raw, width);
        return true;
    }
    // A four-byte length, then the text. The length is held to both the limit and the bytes left
    // before anything is allocated, so a damaged length cannot ask for gigabytes.
    bool text(std::size_t limit, std::string& value) {
        std::uint64_t length = 0;
        if (!number(4, length) || length > limit || length > left()) return false;
        value.assign(static_cast<std::size_t>(length), '\0');
        return bytes(value.data(), value.size());
    }
    // `size` bytes at `offset` without moving on.
    bool peek_at(std::uint64_t offset, char* out, std::size_t size) {
        // Written as a subtraction because offset + size could overflow; the first test keeps the
        // subtraction itself from wrapping.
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
    // Only views the bytes: the string behind them must outlive the cursor and stay unchanged.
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
            // The tenth byte lands at shift 63, where only its lowest bit still fits, so its other
            // value bits must be 0. If it asks for an eleventh byte, the loop ends and the number
            // is refused.
            if (shift == 63 && (b & 0x7e) != 0) return false;
            // The bytes AC 02 give 0x2c, then 2 << 7, together 44 + 256 = 300.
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
    // All but the last byte of the magic identify the file. The last is the format version,
    // compared on its own below so that a delta of another version gets its own message.
    if (!reader.bytes(magic, sizeof magic) || std::memcmp(magic, DELTA_MAGIC, sizeof magic - 1) != 0)
        return Failure("not a delta package");
    if (magic[sizeof magic - 1] != DELTA_MAGIC[sizeof magic - 1])
        return Failure("a delta of format version " + std::string(1, magic[sizeof magic - 1]) +
                       ", this launcher reads version " + std::string(1, DELTA_MAGIC[sizeof magic - 1]));
    DeltaHeader header;
    // The || chain stops at the first failed read and fixes the order of the fields, which must
    // match encode_delta_header(). After the two texts come 32 bytes of hash and three 8-byte
    // numbers.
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
    // A nonzero result is either an error or a request for more bytes, and both are refused. The
    // type test turns away skippable frames, which carry no content.
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) != 0 || frame.frameType != ZSTD_frame)
        return Failure(std::string(what) + " is not a zstd frame");
    // Bounds the history a decoder has to keep for the frame. A window_log of 24 allows 1 << 24
    // bytes, which the message gives as 16 MiB.
    if (frame.windowSize > (std::uint64_t{1} << window_log))
        return Failure(std::string(what) + "'s window is over " + std::to_string((1 << window_log) >> 20) +
                       " MiB");
    // A frame that states no length passes only when required is false; whoever decodes it must
    // then compare the number of bytes made, as the rebuild does.
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? required : frame.frameContentSize != length)
        return Failure(std::string(what) + "'s size differs from its record");
    return {};
}

// Both sizes come from the header, so each is held to its bound before a buffer of that size is
// allocated. On success the reader stands at the first byte of the data section, where
// Parser::run() picks it up.
std::expected<std::string, std::string> read_metadata(FileReader& reader, const DeltaHeader& header) {
    if (header.metadata_size > DELTA_MAX_METADATA)
        return Failure("the delta's metadata is over " + std::to_string(DELTA_MAX_METADATA >> 20) + " MiB");
    // ZSTD_compressBound gives the most room that compressing the largest accepted metadata can
    // need, so a greater packed size is taken as damage.
    if (header.metadata_packed == 0 || header.metadata_packed > ZSTD_compressBound(DELTA_MAX_METADATA))
        return Failure("damaged delta metadata");
    if (header.metadata_packed > reader.left()) return Failure("the delta ends early");
    std::string frame(static_cast<std::size_t>(header.metadata_packed), '\0');
    if (!reader.bytes(frame.data(), frame.size())) return Failure("the delta ends early");
    if (auto checked = check_frame_header(frame, header.metadata_size, METADATA_WINDOW_LOG, true,
                                          "the delta's metadata");
        !checked)
        return std::unexpected(checked.error());
    // The call measures the first frame only. Bytes after it make the result smaller than the
    // buffer, and an error code, being a huge number, differs from it too. Without this test the
    // decoder would also go on into a second frame.
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        return Failure("the delta's metadata is not exactly one zstd frame");
    std::string metadata(static_cast<std::size_t>(header.metadata_size), '\0');
    platform::CHandle<ZSTD_DCtx, ZSTD_freeDCtx> context(ZSTD_createDCtx());
    if (!context) return Failure("cannot start zstd");
    const std::size_t got =
        ZSTD_decompressDCtx(context.get(), metadata.data(), metadata.size(), frame.data(), frame.size());
    // The frame header's length is only a claim, so the count actually decoded is compared as
    // well.
    if (ZSTD_isError(got) || got != metadata.size()) return Failure("the delta's metadata does not decode");
    return metadata;
}

// Everything in one parse: the entries' columns, then each entry's source, each checked as read.
class Parser {
public:
    // delta.header must be filled in before this runs, as both limits derive from its full_size.
    // cursor_ views metadata_ inside this object, so a copied or moved Parser would hold a cursor
    // into the old one.
    Parser(FileReader& file, ParsedDelta& delta, std::string metadata)
        : file_(file),
          delta_(delta),
          metadata_(std::move(metadata)),
          cursor_(metadata_),
          entry_limit_(delta_entry_limit(delta.header.full_size)),
          work_limit_(delta_work_limit(delta.header.full_size)) {}

    // Reads the columns in the order encode_delta_metadata() writes them: count, name lengths,
    // name bytes, kinds, modes, then each entry's source. A failure leaves delta_ partly filled,
    // and parse_delta() then returns the error in its place.
    std::expected<void, std::string> run() {
        std::uint64_t count = 0;
        if (!cursor_.varint(count)) return Failure("damaged delta metadata");
        // Checked before the resize below, which would otherwise allocate whatever count the file
        // claims.
        if (count > entry_limit_)
            return Failure("the delta has more than " + std::to_string(entry_limit_) + " entries");
        auto& entries = delta_.entries;
        entries.resize(static_cast<std::size_t>(count));
        // Names, front-coded: how many bytes are the previous name's, then how many follow.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> names(entries.size());
        std::uint64_t suffixes = 0;
        for (auto& [shared, suffix] : names) {
            if (!cursor_.varint(shared) || !cursor_.varint(suffix) || suffix > DELTA_MAX_NAME)
                return Failure("damaged delta metadata");
            // Each suffix is at most DELTA_MAX_NAME and the sum is checked at every step, so it
            // cannot overflow before it is refused.
            suffixes += suffix;
            if (suffixes > metadata_.size()) return Failure("damaged delta metadata");
        }
        // The name bytes follow all the length pairs. The cursor jumps over them to the kinds
        // column, while at stays behind and walks through them as the names are put together.
        std::uint64_t at = cursor_.position();
        if (!cursor_.skip(suffixes)) return Failure("damaged delta metadata");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto [shared, suffix] = names[i];
            // Views the name finished in the previous round. The vector already has its full size,
            // so no reallocation can leave the view dangling.
            const std::string_view previous = i == 0 ? std::string_view() : entries[i - 1].name;
            if (shared > previous.size()) return Failure("a name front-coded past the previous name's length");
            // shared is at most the previous name's length, itself within DELTA_MAX_NAME, so the
            // sum cannot wrap.
            if (shared + suffix == 0 || shared + suffix > DELTA_MAX_NAME) return Failure("a damaged entry name");
            std::string& name = entries[i].name;
            name.reserve(static_cast<std::size_t>(shared + suffix));
            name.assign(previous.substr(0, static_cast<std::size_t>(shared)));
            name.append(std::string_view(metadata_).substr(static_cast<std::size_t>(at),
                                                           static_cast<std::size_t>(suffix)));
            at += suffix;
        }
        for (DeltaEntry& entry : entries) {
            std::uint8_t kind = 0;
            if (!cursor_.byte(kind)) return Failure("damaged delta metadata");
            entry.source = kind & DELTA_SOURCE_MASK;
            entry.deflate = (kind & DELTA_DEFLATED) != 0;
            // Unknown bits are refused rather than ignored, and so is a directory marked as
            // deflated. Sources above DELTA_NEW stop here, which is what lets source() treat its
            // default case as a new file.
            if ((kind & ~(DELTA_SOURCE_MASK | DELTA_DEFLATED)) != 0 || entry.source > DELTA_NEW ||
                (entry.directory() && entry.deflate))
                return Failure("an unknown entry kind for " + in_quotes(entry.name));
            // The trailing slash and the kind say the same thing twice; they must agree, because
            // later steps may go by either one.
            if (entry.directory() != entry.name.ends_with('/'))
                return Failure("the kind of " + in_quotes(entry.name) + " differs from its name");
        }
        for (DeltaEntry& entry : entries) {
            std::uint64_t mode = 0;
            if (!cursor_.varint(mode) || mode > 0xffff) return Failure("damaged delta metadata");
            entry.mode = static_cast<std::uint32_t>(mode);
        }
        // The metadata has been read whole, so the file now stands at the data section. From here
        // data_ tracks what the pieces have claimed, apart from the reader's own position.
        data_ = file_.position();
        for (DeltaEntry& entry : entries)
            if (auto read = source(entry); !read) return read;
        // Both sections must be used up exactly: the metadata by the cursor, the file by the
        // pieces' claims. Leftover bytes would be content that no entry accounts for.
        if (!cursor_.at_end()) return Failure("bytes after the end of the delta's entries");
        if (data_ < file_.size()) return Failure("bytes after the end of the delta");
        return {};
    }

private:
    // `n` bytes of the data section, in entry order.
    std::expected<std::uint64_t, std::string> take_data(std::uint64_t n) {
        // data_ does not pass the file's size, so the subtraction cannot wrap. Only an offset is
        // handed out; the rebuild reads the bytes later.
        if (n > file_.size() - data_) return Failure("the delta ends early");
        const std::uint64_t at = data_;
        data_ += n;
        return at;
    }

    // A base file's name; empty stands for the entry's own name where `own` allows it.
    std::expected<void, std::string> base_name(DeltaEntry& entry, bool own) {
        std::uint64_t length = 0;
        // The length is checked against the metadata left, so substr() below gets the whole name
        // and the skip after it cannot fail.
        if (!cursor_.varint(length) || length > DELTA_MAX_NAME ||
            length > metadata_.size() - cursor_.position() || (length == 0 && !own))
            return Failure("damaged delta metadata");
        entry.base_name.assign(std::string_view(metadata_).substr(static_cast<std::size_t>(cursor_.position()),
                                                                  static_cast<std::size_t>(length)));
        cursor_.skip(length);
        // Checks entry.base(), not the text just read, so an entry that falls back on its own name
        // has that name checked too.
        if (auto relative = delta_base_relative_path(entry.base()); !relative)
            return std::unexpected(relative.error());
        return {};
    }

    // How much follows depends on the source: nothing for a directory or an unchanged file, a base
    // name for a moved one, a base name, base size and pieces for a patch, and pieces alone for a
    // new file.
    std::expected<void, std::string> source(DeltaEntry& entry) {
        switch (entry.source) {
            case DELTA_DIRECTORY:
                return {};
            case DELTA_SAME:
                // An unchanged entry's own name is where its installed file will be looked up, so
                // it must pass the rules for base files.
                if (auto relative = delta_base_relative_path(entry.name); !relative)
                    return std::unexpected(relative.error());
                return {};
            case DELTA_MOVED:
                return base_name(entry, false);
            case DELTA_PATCH:
                if (auto named = base_name(entry, true); !named) return named;
                if (!cursor_.varint(entry.base_size)) return Failure("damaged patch");
                return pieces(entry);
            default:
                return pieces(entry);
        }
    }

    // The pieces must cover the entry from 0 to its size with no gap or overlap: each starts where
    // the one before ended. The rebuild's search for the piece at an offset depends on this.
    std::expected<void, std::string> pieces(DeltaEntry& entry) {
        const bool patch = entry.source == DELTA_PATCH;
        std::uint64_t count = 0;
        if (!cursor_.varint(entry.size) || !cursor_.varint(count)) return Failure("damaged patch");
        // An empty new file is accepted with no pieces at all; an empty patch is not.
        if (patch && entry.size == 0) return Failure("a patch makes no bytes");
        // Two bounds, one for this entry's size and one for the whole delta. Earlier entries
        // passed the second, so the subtraction cannot wrap.
        if (count > delta_piece_limit(entry.size) || count > DELTA_MAX_PIECES - delta_.pieces.size())
            return Failure("a patch has too many pieces");
        // Kept as an index, since the shared vector may move its elements as it grows.
        entry.first_piece = delta_.pieces.size();
        entry.piece_count = static_cast<std::size_t>(count);
        std::uint64_t position = 0, work = entry.size;
        for (std::uint64_t i = 0; i < count; ++i) {
            DeltaPiece& piece = delta_.pieces.emplace_back();
            piece.content_offset = position;
            // A new file passes a base size of 0, so a frame of its own can have neither a prefix
            // nor a base offset.
            if (auto read = this->piece(piece, patch ? entry.base_size : 0, patch); !read) return read;
            // Comes before the chunk test, where length - 1 would wrap for an empty piece.
            if (piece.length == 0) return Failure("a patch piece makes no bytes");
            if (piece.length > entry.size - position) return Failure("a patch makes more than its entry");
            // Compares the chunks of the frame's first and last bytes. A frame of one full chunk
            // starting at position 0 ends in chunk 0 and passes; starting at position 1, its last
            // byte falls in chunk 1 and it is refused.
            if (piece.kind == DELTA_PIECE_ZSTD &&
                position / PACKAGE_DEFLATE_CHUNK != (position + piece.length - 1) / PACKAGE_DEFLATE_CHUNK)
                return Failure("a patch frame crosses a chunk of its entry");
            position += piece.length;
            // At most DELTA_MAX_PREFIX each and fewer than 2^19 of them: no overflow.
            work += piece.prefix_length;
        }
        if (position != entry.size) return Failure("a patch makes less than its entry");
        // Work is the bytes made plus the prefix bytes read for them: an entry of 1000 bytes with
        // two prefixes of 300 costs 1600. The total is kept in delta_, and the rebuild goes on
        // counting from it for files taken whole.
        if (work > work_limit_ - delta_.work)
            return Failure("the delta asks for more work than " + std::to_string(work_limit_) +
                           " bytes of installed content");
        delta_.work += work;
        return {};
    }

    // The kind byte decides which fields follow, in the order encode_delta_metadata() writes them.
    // Data offsets are not stored: they come from take_data(), so pieces must be read in file
    // order.
    std::expected<void, std::string> piece(DeltaPiece& piece, std::uint64_t base_size, bool patch) {
        if (!cursor_.byte(piece.kind)) return Failure("damaged patch");
        if (piece.kind == DELTA_PIECE_COPY) {
            if (!patch) return Failure("a new file copies from no base file");
            // The offset is compared with the base size first, so the subtraction after it cannot
            // wrap, and no offset plus length is formed that could overflow.
            if (!cursor_.varint(piece.base_offset) || !cursor_.varint(piece.length) ||
                piece.base_offset > base_size || piece.length > base_size - piece.base_offset)
                return Failure("damaged patch: a copy outside its base file");
            return {};
        }
        if (piece.kind == DELTA_PIECE_RAW) {
            // A length of 0 gets through here and is refused by pieces().
            if (!cursor_.varint(piece.length) || piece.length > DELTA_PIECE_SIZE)
                return Failure("damaged patch");
            auto at = take_data(piece.length);
            if (!at) return std::unexpected(at.error());
            piece.data_offset = *at;
            piece.data_length = piece.length;
            return {};
        }
        if (piece.kind != DELTA_PIECE_ZSTD) return Failure("unknown patch piece");
        // The four reads come first and the checks after them, so no bound is tested on a field
        // not yet read. As with a copy, the offset test must stand before the subtraction.
        if (!cursor_.varint(piece.base_offset) || !cursor_.varint(piece.prefix_length) ||
            !cursor_.varint(piece.length) || !cursor_.varint(piece.data_length) ||
            piece.prefix_length > DELTA_MAX_PREFIX || piece.base_offset > base_size ||
            piece.prefix_length > base_size - piece.base_offset || piece.length > PACKAGE_DEFLATE_CHUNK ||
            piece.data_length == 0 || piece.data_length > ZSTD_compressBound(PACKAGE_DEFLATE_CHUNK))
            return Failure("damaged patch");
        auto at = take_data(piece.data_length);
        if (!at) return std::unexpected(at.error());
        piece.data_offset = *at;
        std::string head(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.data_length, ZSTD_FRAMEHEADERSIZE_MAX)),
            '\0');
        // Reads just enough for the largest frame header, or the whole frame if it is shorter. The
        // bytes were claimed above, so failure here means the file no longer gives what its size
        // promised.
        if (!file_.peek_at(piece.data_offset, head.data(), head.size()))
            return Failure("the delta ends early");
        // The frame is not decoded here, only its header is checked. It may leave its length out,
        // since the rebuild compares the decoded size with piece.length.
        auto checked = check_frame_header(head, piece.length, DELTA_WINDOW_LOG, false, "a patch frame");
        if (!checked) return std::unexpected(checked.error());
        return {};
    }

    FileReader& file_;
    ParsedDelta& delta_;
    // Declared ahead of cursor_ because members are initialised in this order and the cursor views
    // this string.
    std::string metadata_;
    Cursor cursor_;
    std::uint64_t entry_limit_, work_limit_;
    // File offset of the first data byte that no piece has claimed yet.
    std::uint64_t data_ = 0;
};

}  // namespace

// Reads only the fixed front of the file, so a caller can compare versions, size and hash before
// paying for parse_delta().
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
    // Must happen before the Parser is built, which takes its limits from this header.
    delta.header = std::move(*header);
    auto metadata = read_metadata(reader, delta.header);
    if (!metadata) return std::unexpected(metadata.error());
    Parser parser(reader, delta, std::move(*metadata));
    if (auto parsed = parser.run(); !parsed) return std::unexpected(parsed.error());
    return delta;
}

std::expected<fs::path, std::string> delta_base_relative_path(const std::string& name) {
    // A backslash separates folders on Windows but is an ordinary character elsewhere, so it is
    // refused everywhere to keep one name from meaning two paths.
    if (name.empty() || entry_name_has_root(name) || entry_is_directory(name) ||
        name.find('\\') != std::string::npos)
        return Failure("base file name refused: " + in_quotes(name));
    auto relative = package_entry_destination(name);
    // An empty path would name the base folder itself rather than a file in it.
    if (!relative || relative->empty()) return Failure("base file name refused: " + in_quotes(name));
    return std::move(*relative);
}

// The inverse of le(): 513 at width 2 gives the bytes 01 02. Bits above the width are dropped, so
// the value must fit it.
void put_delta_number(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The inverse of Cursor::varint(): 300 gives AC 02. The last byte is written outside the loop, so
// 0 still takes one byte.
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

// Writes the fields in the order read_header() expects. metadata_packed has to be known by then,
// so the metadata is compressed before its header is encoded.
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

// Writes what Parser::run() reads, so a change to the order must be made in both. Data offsets are
// left out: the caller must lay the raw bytes and frames down in entry and piece order, or the
// parser will assign them wrongly. Each entry's piece range must lie inside pieces.
std::string encode_delta_metadata(const std::vector<DeltaEntry>& entries,
                                  const std::vector<DeltaPiece>& pieces) {
    // Column by column, so an unchanged entry's fields sit beside their likes and compress to
    // almost nothing.
    std::string out, suffixes;
    put_delta_varint(out, entries.size());
    std::string_view previous;
    for (const DeltaEntry& entry : entries) {
        std::size_t shared = 0;
        while (shared < previous.size() && shared < entry.name.size() && previous[shared] == entry.name[shared])
            ++shared;
        // After data/a.bin, the name data/b.bin is written as 5 shared and 5 new bytes, and only
        // b.bin goes into suffixes.
        put_delta_varint(out, shared);
        put_delta_varint(out, entry.name.size() - shared);
        // Appends from position shared to the end of the name, not the first shared bytes.
        suffixes.append(entry.name, shared);
        previous = entry.name;
    }
    out += suffixes;
    for (const DeltaEntry& entry : entries)
        out += static_cast<char>(entry.source | (entry.deflate ? DELTA_DEFLATED : 0));
    for (const DeltaEntry& entry : entries) put_delta_varint(out, entry.mode);
    for (const DeltaEntry& entry : entries) {
        if (entry.source == DELTA_DIRECTORY || entry.source == DELTA_SAME) continue;
        if (entry.source == DELTA_MOVED || entry.source == DELTA_PATCH) {
            put_delta_varint(out, entry.base_name.size());
            out += entry.base_name;
        }
        // A moved file records no size; the rebuild takes it from the installed file.
        if (entry.source == DELTA_MOVED) continue;
        if (entry.source == DELTA_PATCH) put_delta_varint(out, entry.base_size);
        put_delta_varint(out, entry.size);
        put_delta_varint(out, entry.piece_count);
        for (std::size_t i = entry.first_piece; i < entry.first_piece + entry.piece_count; ++i) {
            const DeltaPiece& piece = pieces[i];
            out += static_cast<char>(piece.kind);
            if (piece.kind == DELTA_PIECE_COPY) {
                put_delta_varint(out, piece.base_offset);
                put_delta_varint(out, piece.length);
            } else if (piece.kind == DELTA_PIECE_RAW) {
                put_delta_varint(out, piece.length);
            } else {
                put_delta_varint(out, piece.base_offset);
                put_delta_varint(out, piece.prefix_length);
                put_delta_varint(out, piece.length);
                put_delta_varint(out, piece.data_length);
            }
        }
    }
    return out;
}

std::expected<std::string, std::string> compress_delta_metadata(std::string_view metadata) {
    // The same bound read_metadata() applies, so the encoder does not produce metadata that its
    // own parser would refuse.
    if (metadata.size() > DELTA_MAX_METADATA)
        return Failure("the delta's metadata is over " + std::to_string(DELTA_MAX_METADATA >> 20) + " MiB");
    platform::CHandle<ZSTD_CCtx, ZSTD_freeCCtx> context(ZSTD_createCCtx());
    if (!context) return Failure("cannot start zstd");
    // A high level spends more time here for a smaller frame, with little effect on the time to
    // decode it.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 19);
    // read_metadata() refuses a window larger than this, so both sides must use the same constant.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, METADATA_WINDOW_LOG);
    // read_metadata() requires the frame to state its length, so this flag has to stay on.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    // The worst-case size, so compression cannot fail for lack of room; the resize below cuts the
    // string to the bytes really written.
    std::string frame(ZSTD_compressBound(metadata.size()), '\0');
    const std::size_t n =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), metadata.data(), metadata.size());
    if (ZSTD_isError(n)) return Failure(std::string("zstd: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

}  // namespace zorvan::framework
