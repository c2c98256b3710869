// The delta writer: the new package's entries in its order, each told by its digest as unchanged
// since the base (nothing sent), moved from another base file (its name sent), or changed: patched
// against the installed file (copies found anywhere in it, the rest compressed with zstd against the
// base bytes around where it belongs), or compressed alone when it is new. Entries are analysed on
// all cores; the metadata is written once all of them are known. The package's layout never travels:
// the rebuild runs the same package writer.
#include "tools/delta.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>

#include "framework/ascii.hpp"
#include "framework/delta.hpp"
#include "framework/digest.hpp"
#include "framework/entry_names.hpp"
#include "framework/hex.hpp"
#include "framework/installation.hpp"
#include "framework/manager.hpp"
#include "framework/package.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"
#include "tools/archive.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;
using framework::DeltaEntry;
using framework::DeltaPiece;

constexpr std::size_t BLOCK = std::size_t{1} << 20;
// zstd's levels for changed bytes: its strongest for small files, where it costs little, a middle one
// elsewhere. Level 19 runs near 1 MB/s on one core, so the pieces of a large new file (1 MiB each,
// without a prefix) would take minutes for a few percent of bytes.
constexpr int PATCH_LEVEL = 9;
constexpr int SMALL_PATCH_LEVEL = 19;
constexpr std::size_t SMALL_PATCH = std::size_t{1} << 20;
constexpr std::size_t MAX_THREADS = 16;
// At most this many files are patched at once: each holds a zstd context and its base's index.
constexpr std::ptrdiff_t PATCH_SLOTS = 2;

std::array<unsigned char, 32> digest_bytes(const std::string& hex) {
    auto bytes = parse_hex32(hex);
    if (!bytes) io_error("bad digest text");
    return *bytes;
}

bool read_at(std::ifstream& in, std::uint64_t offset, char* out, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// One entry of the new package, as its central directory and local header give it.
struct Item {
    std::string name;
    bool directory = false, deflate = false;
    std::uint32_t mode = 0;
    std::uint64_t size = 0, packed = 0, local_offset = 0, data_offset = 0;
};
struct PackageLayout {
    std::uint64_t size = 0;
    std::vector<Item> items;  // in the package's order
};

// The new package was written by the release tool a moment ago; this reads where its entries lie.
PackageLayout read_layout(const fs::path& package) {
    std::ifstream in(package, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(package));
    PackageLayout layout;
    std::error_code error;
    layout.size = fs::file_size(package, error);
    if (error) io_error("cannot read " + platform::to_utf8(package));
    const std::uint64_t tail_size = std::min<std::uint64_t>(layout.size, 65535 + 22);
    std::string end(static_cast<std::size_t>(tail_size), '\0');
    if (!read_at(in, layout.size - tail_size, end.data(), end.size())) io_error("cannot read the new package");
    const auto* t = reinterpret_cast<const unsigned char*>(end.data());
    std::optional<std::size_t> record;
    for (std::size_t i = end.size() >= 22 ? end.size() - 22 + 1 : 0; i-- > 0;)
        if (le(t + i, 4) == 0x06054b50) {
            record = i;
            break;
        }
    if (!record) rejected("the new package has no end of central directory");
    std::uint64_t directory = le(t + *record + 16, 4);
    if (*record >= 20 && le(t + *record - 20, 4) == 0x07064b50) {
        unsigned char zip64[56];
        if (!read_at(in, le(t + *record - 20 + 8, 8), reinterpret_cast<char*>(zip64), sizeof zip64) ||
            le(zip64, 4) != 0x06064b50)
            rejected("damaged ZIP64 end record in the new package");
        directory = le(zip64 + 48, 8);
    }
    if (directory > layout.size) rejected("damaged central directory in the new package");
    std::string central(static_cast<std::size_t>(layout.size - directory), '\0');
    if (!read_at(in, directory, central.data(), central.size())) io_error("cannot read the new package");
    const auto* p = reinterpret_cast<const unsigned char*>(central.data());
    for (std::size_t at = 0; at + 46 <= central.size() && le(p + at, 4) == 0x02014b50;) {
        const unsigned char* fixed = p + at;
        const std::size_t name_length = le(fixed + 28, 2), extra_length = le(fixed + 30, 2),
                          comment_length = le(fixed + 32, 2);
        if (central.size() - at - 46 < name_length + extra_length + comment_length)
            rejected("damaged central directory in the new package");
        Item& item = layout.items.emplace_back();
        item.name.assign(central, at + 46, name_length);
        item.directory = framework::entry_is_directory(item.name);
        const std::uint64_t method = le(fixed + 10, 2);
        if (method != 0 && method != 8) rejected("an entry of the new package is neither stored nor deflated");
        item.deflate = method == 8;
        item.mode = static_cast<std::uint32_t>(le(fixed + 38, 4) >> 16) & 0777;
        item.packed = le(fixed + 20, 4);
        item.size = le(fixed + 24, 4);
        item.local_offset = le(fixed + 42, 4);
        // ZIP64: the fields at their 32-bit maximum follow in the extra field, in this order.
        const unsigned char* extra = fixed + 46 + name_length;
        for (std::size_t x = 0; x + 4 <= extra_length;) {
            const std::size_t id = le(extra + x, 2), length = le(extra + x + 2, 2);
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                std::size_t field = x + 4;
                for (std::uint64_t* value : {&item.size, &item.packed, &item.local_offset}) {
                    if (*value != 0xffffffff || field + 8 > x + 4 + length) continue;
                    *value = le(extra + field, 8);
                    field += 8;
                }
            }
            x += 4 + length;
        }
        at += 46 + name_length + extra_length + comment_length;
        unsigned char local[30];
        if (!read_at(in, item.local_offset, reinterpret_cast<char*>(local), sizeof local) ||
            le(local, 4) != 0x04034b50)
            rejected("damaged local header of " + item.name + " in the new package");
        item.data_offset = item.local_offset + 30 + le(local + 26, 2) + le(local + 28, 2);
        if (item.data_offset > directory || item.packed > directory - item.data_offset)
            rejected("entry data outside the package: " + item.name);
    }
    std::stable_sort(layout.items.begin(), layout.items.end(),
                     [](const Item& a, const Item& b) { return a.local_offset < b.local_offset; });
    return layout;
}

// An entry's content read from the package: as it is when stored, inflated when deflated.
class ContentReader {
public:
    ContentReader(std::ifstream& package, const Item& entry)
        : package_(package),
          at_(entry.data_offset),
          left_(entry.packed),
          deflated_(entry.deflate) {
        if (deflated_ && inflateInit2(&stream_, -MAX_WBITS) != Z_OK) io_error("cannot start inflate");
    }
    ~ContentReader() {
        if (deflated_) inflateEnd(&stream_);
    }
    ContentReader(const ContentReader&) = delete;
    ContentReader& operator=(const ContentReader&) = delete;

    // The next content bytes into `out` (empty at the end).
    void next(std::string& out) {
        out.clear();
        if (!deflated_) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, BLOCK));
            out.resize(n);
            if (n > 0 && !read_at(package_, at_, out.data(), n)) io_error("cannot read the new package");
            at_ += n;
            left_ -= n;
            return;
        }
        out.resize(BLOCK);
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        while (stream_.avail_out > 0 && !ended_) {
            if (stream_.avail_in == 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, BLOCK));
                input_.resize(n);
                if (n > 0 && !read_at(package_, at_, input_.data(), n))
                    io_error("cannot read the new package");
                at_ += n;
                left_ -= n;
                stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
                stream_.avail_in = static_cast<uInt>(n);
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                ended_ = true;
            else if (status != Z_OK)
                rejected("a deflated entry of the new package does not inflate");
        }
        out.resize(out.size() - stream_.avail_out);
    }

private:
    std::ifstream& package_;
    std::uint64_t at_, left_;
    bool deflated_;
    bool ended_ = false;
    z_stream stream_{};
    std::string input_;
};// Content-defined cut points: the same content cuts the same way wherever it lies, so content that
// moved or had bytes inserted before it is still found. A gear hash over the last 64 bytes decides.
class Chunker {
public:
    explicit Chunker(std::uint64_t base_size) {
        // About a million chunks at most per file, so the base's index stays small.
        int bits = 13;
        while (bits < 30 && (base_size >> bits) > (std::uint64_t{1} << 20)) ++bits;
        mask_ = ((std::uint64_t{1} << bits) - 1) << (64 - bits);
        min_ = std::size_t{1} << (bits - 2);
        max_ = std::size_t{1} << (bits + 3);
        std::uint64_t x = 0x9e3779b97f4a7c15;
        for (auto& value : gear_) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            value = x;
        }
    }
    std::size_t max_chunk() const { return max_; }

    // Feeds `data`; `emit(chunk)` for each chunk completed. `finish` emits the last one.
    template <typename Emit>
    void feed(std::string_view data, Emit&& emit) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            hash_ = (hash_ << 1) + gear_[static_cast<unsigned char>(data[i])];
            ++length_;
            if ((length_ >= min_ && (hash_ & mask_) == 0) || length_ >= max_) {
                if (pending_.empty()) {
                    emit(data.substr(from, i + 1 - from));
                } else {
                    pending_.append(data.substr(from, i + 1 - from));
                    emit(std::string_view(pending_));
                    pending_.clear();
                }
                from = i + 1;
                length_ = 0;
                hash_ = 0;
            }
        }
        pending_.append(data.substr(from));
    }
    template <typename Emit>
    void finish(Emit&& emit) {
        if (!pending_.empty()) emit(std::string_view(pending_));
        pending_.clear();
        length_ = 0;
        hash_ = 0;
    }

private:
    std::uint64_t gear_[256];
    std::uint64_t mask_ = 0;
    std::size_t min_ = 0, max_ = 0;
    std::uint64_t hash_ = 0;
    std::size_t length_ = 0;
    std::string pending_;
};

std::uint64_t chunk_hash(std::string_view bytes) {
    std::uint64_t h = 0x243f6a8885a308d3 ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x9e3779b97f4a7c15;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3;
    return h ^ (h >> 32);
}

// Where the base file's chunks lie, by their hash.
struct ChunkIndex {
    struct Chunk {
        std::uint64_t hash, offset;
        std::uint32_t length;
    };
    std::vector<Chunk> chunks;

    void build(std::ifstream& base, std::uint64_t size, Chunker& chunker) {
        std::string block(BLOCK, '\0');
        std::uint64_t offset = 0;
        auto add = [&](std::string_view chunk) {
            chunks.push_back({chunk_hash(chunk), offset, static_cast<std::uint32_t>(chunk.size())});
            offset += chunk.size();
        };
        for (std::uint64_t at = 0; at < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, BLOCK));
            block.resize(n);
            if (!read_at(base, at, block.data(), n)) io_error("cannot read a base file");
            chunker.feed(block, add);
            at += n;
        }
        chunker.finish(add);
        std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
            return a.hash < b.hash || (a.hash == b.hash && a.offset < b.offset);
        });
    }
};

// One worker's scratch file for the data of the pieces it writes, and how many bytes it holds (kept
// here: ftell's long is 32 bits on Windows). Pieces that are not worth it stay in it, unused.
struct Spill {
    fs::path path;
    platform::CHandle<std::FILE, std::fclose> file;
    std::uint64_t size = 0;
};

// The pieces of a changed file: copies of the base found by chunk, everything else compressed with
// zstd against the base bytes around where it belongs.
class PatchEncoder {
public:
    PatchEncoder(std::ifstream* base, std::uint64_t base_size, const ChunkIndex& index, Spill& spill,
                 std::uint64_t limit, bool small_file)
        : base_(base),
          base_size_(base_size),
          small_file_(small_file),
          index_(index),
          spill_(spill),
          limit_(limit),
          context_(ZSTD_createCCtx()) {
        if (!context_) io_error("cannot start zstd");
    }

    // The next chunk of new content.
    void chunk(std::string_view chunk) {
        if (failed_) return;
        const std::optional<std::uint64_t> match = find(chunk);
        if (match && run_length_ > 0 && *match == run_base_ + run_length_) {
            run_length_ += chunk.size();
            if (!committed_) held_.append(chunk);
        } else {
            // A copy ends where the bytes stop matching, not at the chunk's edge.
            const std::uint64_t same = match || !committed_ ? 0 : matching_prefix(chunk);
            if (same > 0) {
                run_length_ += same;
                if (same < chunk.size()) {
                    end_run();
                    add_pending(chunk.substr(same), position_ + same);
                }
                position_ += chunk.size();
                return;
            }
            end_run();
            if (match) {
                run_base_ = *match;
                run_new_ = position_;
                run_length_ = chunk.size();
                committed_ = false;
                held_.assign(chunk);
            } else {
                add_pending(chunk, position_);
            }
        }
        if (run_length_ >= framework::DELTA_MIN_COPY && !committed_) {
            // ... and starts where they start matching.
            if (!pending_.empty() && pending_start_ + pending_.size() == run_new_) {
                const std::uint64_t same = matching_suffix();
                pending_.resize(pending_.size() - same);
                run_base_ -= same;
                run_new_ -= same;
                run_length_ += same;
            }
            flush_pending(true);
            committed_ = true;
            held_.clear();
        }
        position_ += chunk.size();
    }

    // The pieces, or nullopt when carrying the entry whole is no larger.
    std::optional<std::vector<DeltaPiece>> finish(std::uint64_t& data_length, std::uint64_t& prefixes) {
        end_run();
        flush_pending(true);
        data_length = data_;
        prefixes = prefixes_;
        if (failed_ || pieces_.empty()) return std::nullopt;
        return std::move(pieces_);
    }

private:
    std::optional<std::uint64_t> find(std::string_view chunk) {
        const std::uint64_t hash = chunk_hash(chunk);
        auto it = std::lower_bound(index_.chunks.begin(), index_.chunks.end(), hash,
                                   [](const ChunkIndex::Chunk& c, std::uint64_t h) { return c.hash < h; });
        std::optional<std::uint64_t> found;
        // The continuation of the current run first, so a run stays one piece.
        for (auto at = it; at != index_.chunks.end() && at->hash == hash; ++at) {
            if (at->length != chunk.size()) continue;
            const bool continues = run_length_ > 0 && at->offset == run_base_ + run_length_;
            if (!found || continues) {
                compare_.resize(chunk.size());
                if (!read_at(*base_, at->offset, compare_.data(), compare_.size()) || compare_ != chunk)
                    continue;
                found = at->offset;
                if (continues) break;
            }
        }
        return found;
    }

    // How many of `chunk`'s first bytes equal the base bytes right after the current run.
    std::uint64_t matching_prefix(std::string_view chunk) {
        const std::uint64_t at = run_base_ + run_length_;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk.size(), base_size_ - std::min(at, base_size_)));
        compare_.resize(n);
        if (n == 0 || !read_at(*base_, at, compare_.data(), n)) return 0;
        std::size_t same = 0;
        while (same < n && compare_[same] == chunk[same]) ++same;
        return same;
    }
    // How many of the pending bytes' last bytes equal the base bytes right before the current run.
    std::uint64_t matching_suffix() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), run_base_));
        compare_.resize(n);
        if (n == 0 || !read_at(*base_, run_base_ - n, compare_.data(), n)) return 0;
        std::size_t same = 0;
        while (same < n && compare_[n - 1 - same] == pending_[pending_.size() - 1 - same]) ++same;
        return same;
    }

    void end_run() {
        if (run_length_ == 0) return;
        if (committed_) {
            add_piece({framework::DELTA_PIECE_COPY, run_base_, 0, run_length_, 0, 0});
            last_base_end_ = run_base_ + run_length_;
            last_new_end_ = run_new_ + run_length_;
            seen_run_ = true;
        } else {
            const std::string held = std::move(held_);
            held_.clear();
            run_length_ = 0;
            add_pending(held, run_new_);
        }
        run_length_ = 0;
        committed_ = false;
    }

    // Unmatched bytes that start at `at` in the new content, right after those pending already.
    void add_pending(std::string_view bytes, std::uint64_t at) {
        if (pending_.empty()) pending_start_ = at;
        pending_.append(bytes);
        if (pending_start_ + pending_.size() >= chunk_edge(pending_start_)) flush_pending(false);
    }
    // Where the content chunk holding `at` ends: a ZSTD piece may not cross it.
    static std::uint64_t chunk_edge(std::uint64_t at) {
        return (at / framework::PACKAGE_DEFLATE_CHUNK + 1) * framework::PACKAGE_DEFLATE_CHUNK;
    }

    // Pending bytes as ZSTD or RAW pieces, each inside one chunk of the content: all of them, or only
    // those that reach their chunk's end.
    void flush_pending(bool all) {
        if (failed_) {
            pending_.clear();
            return;
        }
        std::size_t done = 0;
        while (done < pending_.size()) {
            const std::uint64_t start = pending_start_ + done, edge = chunk_edge(start);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size() - done, edge - start));
            if (!all && start + n < edge) break;
            encode(std::string_view(pending_).substr(done, n), start);
            done += n;
        }
        pending_.erase(0, done);
        pending_start_ += done;
    }

    void encode(std::string_view target, std::uint64_t at) {
        // Where these bytes would lie in the base: after the last copy, as far on as they are after it.
        std::uint64_t estimate = seen_run_ ? last_base_end_ + (at - std::min(at, last_new_end_)) : at;
        estimate = std::min(estimate, base_size_);
        const std::uint64_t start =
            estimate > framework::DELTA_PREFIX_SLACK ? estimate - framework::DELTA_PREFIX_SLACK : 0;
        const std::uint64_t end =
            std::min(base_size_, estimate + target.size() + framework::DELTA_PREFIX_SLACK);
        prefix_.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(end - std::min(start, end), framework::DELTA_MAX_PREFIX)));
        if (!prefix_.empty() && !read_at(*base_, start, prefix_.data(), prefix_.size()))
            io_error("cannot read a base file");
        ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(
            context_.get(), ZSTD_c_compressionLevel,
            small_file_ && prefix_.size() + target.size() <= SMALL_PATCH ? SMALL_PATCH_LEVEL : PATCH_LEVEL);
        // A window just over the prefix and the piece, and match tables of a few MiB, so a context
        // stays near 30 MiB whatever the level.
        int window = 10;
        while (window < framework::DELTA_WINDOW_LOG &&
               (std::uint64_t{1} << window) < prefix_.size() + target.size())
            ++window;
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_windowLog, window);
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_hashLog, std::min(window, 21));
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_chainLog, std::min(window, 22));
        // The level's own match finder misses matches this far back; long-distance matching finds them.
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_enableLongDistanceMatching, 1);
        if (!prefix_.empty()) ZSTD_CCtx_refPrefix(context_.get(), prefix_.data(), prefix_.size());
        frame_.resize(ZSTD_compressBound(target.size()));
        const std::size_t packed =
            ZSTD_compress2(context_.get(), frame_.data(), frame_.size(), target.data(), target.size());
        if (ZSTD_isError(packed)) io_error(std::string("zstd: ") + ZSTD_getErrorName(packed));
        DeltaPiece piece;
        piece.length = target.size();
        piece.data_offset = data_;
        if (packed >= target.size()) {
            piece.kind = framework::DELTA_PIECE_RAW;
            piece.data_length = target.size();
            write(target);
        } else {
            piece.kind = framework::DELTA_PIECE_ZSTD;
            piece.base_offset = prefix_.empty() ? 0 : start;
            piece.prefix_length = prefix_.size();
            piece.data_length = packed;
            prefixes_ += prefix_.size();
            write(std::string_view(frame_.data(), packed));
        }
        add_piece(piece);
    }

    void write(std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), spill_.file.get()) != bytes.size())
            io_error("cannot write a scratch file");
        spill_.size += bytes.size();
        data_ += bytes.size();
        if (data_ >= limit_) failed_ = true;
    }

    void add_piece(const DeltaPiece& piece) {
        // Adjacent copies of adjacent base bytes are one piece.
        if (piece.kind == framework::DELTA_PIECE_COPY && !pieces_.empty() &&
            pieces_.back().kind == framework::DELTA_PIECE_COPY &&
            pieces_.back().base_offset + pieces_.back().length == piece.base_offset) {
            pieces_.back().length += piece.length;
            return;
        }
        pieces_.push_back(piece);
    }

    std::ifstream* base_;  // null for a new file
    std::uint64_t base_size_;
    bool small_file_;
    const ChunkIndex& index_;
    Spill& spill_;
    std::uint64_t limit_;
    platform::CHandle<ZSTD_CCtx, ZSTD_freeCCtx> context_;
    std::vector<DeltaPiece> pieces_;
    std::string pending_, held_, prefix_, frame_, compare_;
    std::uint64_t pending_start_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t run_base_ = 0, run_new_ = 0, run_length_ = 0;
    bool committed_ = false;
    std::uint64_t last_base_end_ = 0, last_new_end_ = 0;
    bool seen_run_ = false;
    std::uint64_t data_ = 0, prefixes_ = 0;
    bool failed_ = false;
};
// What one file entry becomes.
struct Plan {
    std::uint8_t source = framework::DELTA_NEW;
    std::string base_name;  // MOVED
    std::uint64_t base_size = 0;
    std::vector<DeltaPiece> pieces;  // data offsets within the encoder's output in `spill`
    int spill = -1;
    std::uint64_t spill_offset = 0, data_length = 0;
    std::uint64_t work = 0;
    std::array<unsigned char, 32> digest{};
};

// A base file the rebuild will read under `name`: every step below the folder a folder, the last a
// regular file, as the rebuild demands.
struct BaseFile {
    fs::path path;
    std::uint64_t size = 0;
};
std::optional<BaseFile> base_file(const fs::path& folder, const std::string& name) {
    auto relative = framework::delta_base_relative_path(name);
    if (!relative) return std::nullopt;
    fs::path at = folder;
    for (auto step = relative->begin(); step != relative->end(); ++step) {
        at /= *step;
        const bool last = std::next(step) == relative->end();
        if (platform::entry_kind(at) != (last ? platform::EntryKind::regular : platform::EntryKind::directory))
            return std::nullopt;
    }
    auto size = platform::file_size(at);
    if (!size) return std::nullopt;
    return BaseFile{at, *size};
}

void copy_digest(framework::Digest& digest, std::array<unsigned char, 32>& into) {
    auto sum = digest.finish();
    if (!sum || sum->size() != into.size()) io_error("cannot hash");
    std::copy(sum->begin(), sum->end(), into.begin());
}

// One read of the entry: its digest, and whether it equals the base file of its name.
void compare(const Item& item, std::ifstream& package, const fs::path& base_folder, Plan& plan) {
    const auto base = base_file(base_folder, item.name);
    std::ifstream in;
    bool same = base && base->size == item.size;
    if (same) {
        in.open(base->path, std::ios::binary);
        same = static_cast<bool>(in);
    }
    ContentReader content(package, item);
    framework::Digest digest;
    std::string chunk, from_base;
    std::uint64_t offset = 0;
    for (;;) {
        content.next(chunk);
        if (chunk.empty()) break;
        digest.update(chunk);
        if (same) {
            from_base.resize(chunk.size());
            same = read_at(in, offset, from_base.data(), from_base.size()) && from_base == chunk;
        }
        offset += chunk.size();
    }
    if (offset != item.size) rejected("an entry of the new package differs from its recorded size: " + item.name);
    copy_digest(digest, plan.digest);
    if (same) {
        plan.source = framework::DELTA_SAME;
        plan.work = item.size;
    }
}

std::array<unsigned char, 32> file_digest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) io_error("cannot read " + platform::to_utf8(file));
    framework::Digest digest;
    std::string block(BLOCK, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    std::array<unsigned char, 32> sum{};
    copy_digest(digest, sum);
    return sum;
}

// A changed entry: patched against the base file of its name, or compressed alone when there is none.
void patch(const Item& item, std::ifstream& package, const fs::path& base_folder, Spill& spill, int spill_id,
           std::counting_semaphore<>& slots, Plan& plan) {
    auto base = base_file(base_folder, item.name);
    if (base && base->size == 0) base.reset();
    slots.acquire();
    struct Release {
        std::counting_semaphore<>& slots;
        ~Release() { slots.release(); }
    } release{slots};
    for (bool against_base : {true, false}) {
        if (against_base && !base) continue;
        std::ifstream in;
        if (against_base) {
            in.open(base->path, std::ios::binary);
            if (!in) io_error("cannot read " + platform::to_utf8(base->path));
        }
        const std::uint64_t base_size = against_base ? base->size : 0;
        Chunker chunker(base_size);
        ChunkIndex index;
        if (against_base) index.build(in, base_size, chunker);
        const std::uint64_t start = spill.size;
        PatchEncoder encoder(against_base ? &in : nullptr, base_size, index, spill, UINT64_MAX,
                             item.size <= SMALL_PATCH);
        ContentReader content(package, item);
        std::string chunk;
        auto emit = [&](std::string_view piece) { encoder.chunk(piece); };
        for (;;) {
            content.next(chunk);
            if (chunk.empty()) break;
            chunker.feed(chunk, emit);
        }
        chunker.finish(emit);
        std::uint64_t data_length = 0, prefixes = 0;
        auto pieces = encoder.finish(data_length, prefixes);
        // Pieces beyond the reader's bound for this size: the entry goes alone instead.
        if (!pieces || pieces->size() > framework::delta_piece_limit(item.size)) continue;
        plan.source = against_base ? framework::DELTA_PATCH : framework::DELTA_NEW;
        plan.base_size = base_size;
        plan.pieces = std::move(*pieces);
        plan.spill = spill_id;
        plan.spill_offset = start;
        plan.data_length = data_length;
        plan.work = item.size + prefixes;
        return;
    }
    rejected("cannot encode " + item.name + " within a delta's bounds");
}

// Runs `work(index, thread)` for each index of `order` on `threads` threads; the first exception
// ends the others and is thrown here.
template <typename Work>
void on_all_cores(const std::vector<std::size_t>& order, unsigned threads, Work&& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                        work(order[i], t);
                        if (stop_requested()) break;
                    }
                } catch (...) {
                    std::lock_guard lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                    next.store(order.size());
                }
            });
    }
    if (failure) std::rethrow_exception(failure);
}

// Every installed file the rebuild could read, by its entry name, sorted, with its size. Links and
// special files are left out: the rebuild reads neither.
void base_files_below(const fs::path& folder, const fs::path& below,
                      std::vector<std::pair<std::string, BaseFile>>& files) {
    const fs::path here = below.empty() ? folder : folder / below;
    auto names = platform::list_folder(here);
    if (!names) io_error("cannot read " + platform::to_utf8(here) + ": " + names.error().message());
    for (const fs::path& name : *names) {
        const fs::path relative = below / name;
        const platform::EntryKind kind = platform::entry_kind(folder / relative);
        if (kind == platform::EntryKind::directory) {
            base_files_below(folder, relative, files);
        } else if (kind == platform::EntryKind::regular) {
            const std::string text = platform::to_generic_utf8(relative);
            if (auto base = base_file(folder, text)) files.emplace_back(text, std::move(*base));
        }
    }
}
std::vector<std::pair<std::string, BaseFile>> base_files(const fs::path& folder) {
    std::vector<std::pair<std::string, BaseFile>> files;
    base_files_below(folder, {}, files);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return files;
}

}  // namespace

DeltaCounts write_delta(const fs::path& package, const fs::path& base_folder, const std::string& base_version,
                        const std::string& target_version, const fs::path& out, unsigned threads) {
    const PackageLayout layout = read_layout(package);
    std::string package_sha256;
    std::jthread hashing([&] {
        try {
            package_sha256 = sha256_of_file(package);
        } catch (...) {
            package_sha256.clear();
        }
    });
    if (threads == 0) threads = std::min<unsigned>(platform::usable_cores(), MAX_THREADS);
    const auto& items = layout.items;
    std::vector<Plan> plans(items.size());
    // The largest first, so the last to finish is a small one.
    auto largest_first = [&](auto&& keep) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!items[i].directory && keep(i)) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return items[a].size > items[b].size; });
        return order;
    };
    std::vector<std::ifstream> inputs(threads);
    for (auto& in : inputs) {
        in.open(package, std::ios::binary);
        if (!in) io_error("cannot open " + platform::to_utf8(package));
    }

    // Unchanged entries, told by one read beside the installed file of their name.
    on_all_cores(largest_first([](std::size_t) { return true; }), threads, [&](std::size_t i, unsigned t) {
        compare(items[i], inputs[t], base_folder, plans[i]);
    });

    // Moved, renamed or duplicated files, by their digests: only base files of a size some changed
    // entry has are read.
    // An empty file costs nothing as new.
    const auto changed = [&](std::size_t i) {
        return plans[i].source != framework::DELTA_SAME && items[i].size > 0;
    };
    std::set<std::uint64_t> sizes;
    for (std::size_t i : largest_first(changed)) sizes.insert(items[i].size);
    std::vector<std::pair<std::string, BaseFile>> candidates;
    if (!sizes.empty())
        for (auto& file : base_files(base_folder))
            if (sizes.contains(file.second.size)) candidates.push_back(std::move(file));
    std::vector<std::array<unsigned char, 32>> candidate_digests(candidates.size());
    std::vector<std::size_t> all(candidates.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    on_all_cores(all, threads, [&](std::size_t i, unsigned) {
        candidate_digests[i] = file_digest(candidates[i].second.path);
    });
    std::map<std::pair<std::uint64_t, std::array<unsigned char, 32>>, std::string> by_digest;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        by_digest.emplace(std::pair{candidates[i].second.size, candidate_digests[i]}, candidates[i].first);
    for (std::size_t i : largest_first(changed)) {
        auto found = by_digest.find({items[i].size, plans[i].digest});
        if (found == by_digest.end()) continue;
        plans[i].source = framework::DELTA_MOVED;
        plans[i].base_name = found->second;
        plans[i].work = items[i].size;
    }

    // Changed entries, patched or compressed; at most PATCH_SLOTS at once.
    std::vector<Spill> spills(threads);
    struct RemoveSpills {
        std::vector<Spill>& spills;
        ~RemoveSpills() {
            for (Spill& spill : spills) {
                spill.file.reset();
                std::error_code ignored;
                if (!spill.path.empty()) fs::remove(spill.path, ignored);
            }
        }
    } remove_spills{spills};
    for (unsigned t = 0; t < threads; ++t) {
        spills[t].path = scratch_path_beside(out, "spill" + std::to_string(t));
        spills[t].file.reset(platform::open_file(spills[t].path, "w+b"));
        if (!spills[t].file) io_error("cannot write " + platform::to_utf8(spills[t].path));
    }
    std::counting_semaphore<> slots(PATCH_SLOTS);
    on_all_cores(largest_first([&](std::size_t i) {
                     return plans[i].source == framework::DELTA_NEW && items[i].size > 0;
                 }),
                 threads, [&](std::size_t i, unsigned t) {
                     patch(items[i], inputs[t], base_folder, spills[t], static_cast<int>(t), slots, plans[i]);
                 });
    if (stop_requested()) io_error("stopped");
    for (Spill& spill : spills)
        if (std::fflush(spill.file.get()) != 0) io_error("cannot write a scratch file");

    // The entries in the package's order, within the reader's bounds.
    if (items.size() > framework::delta_entry_limit(layout.size))
        rejected("the package has more entries than a delta of its size may describe");
    std::vector<DeltaEntry> entries(items.size());
    std::vector<DeltaPiece> pieces;
    struct DataSource {
        int spill;
        std::uint64_t offset, length;
    };
    std::vector<DataSource> data;
    std::uint64_t work = 0;
    DeltaCounts counts;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        Plan& plan = plans[i];
        DeltaEntry& entry = entries[i];
        entry.name = item.name;
        entry.mode = item.mode;
        entry.deflate = item.deflate;
        if (item.directory) {
            entry.source = framework::DELTA_DIRECTORY;
            continue;
        }
        entry.source = plan.source;
        entry.base_name = plan.base_name;
        entry.base_size = plan.base_size;
        entry.size = item.size;
        entry.first_piece = pieces.size();
        entry.piece_count = plan.pieces.size();
        std::uint64_t data_offset = 0;
        for (DeltaPiece& piece : plan.pieces) {
            if (piece.kind != framework::DELTA_PIECE_COPY) data_offset = piece.data_offset + piece.data_length;
            pieces.push_back(piece);
        }
        if (data_offset > 0) data.push_back({plan.spill, plan.spill_offset, data_offset});
        work += plan.work;
        ++(plan.source == framework::DELTA_PATCH ? counts.patched
           : plan.source == framework::DELTA_NEW ? counts.literal
                                                 : counts.from_base);
    }
    if (work > framework::delta_work_limit(layout.size) || pieces.size() > framework::DELTA_MAX_PIECES)
        rejected("the package changed too much for a delta within a launcher's bounds");
    const std::string metadata = framework::encode_delta_metadata(entries, pieces);
    auto frame = framework::compress_delta_metadata(metadata);
    if (!frame) rejected("cannot write the delta: " + frame.error());

    hashing.join();
    if (package_sha256.empty()) io_error("cannot read " + platform::to_utf8(package));
    framework::DeltaHeader header;
    header.base_version = base_version;
    header.target_version = target_version;
    header.full_sha256 = digest_bytes(package_sha256);
    header.full_size = layout.size;
    header.metadata_packed = frame->size();
    header.metadata_size = metadata.size();
    std::ofstream delta(out, std::ios::binary | std::ios::trunc);
    if (!delta) io_error("cannot write " + platform::to_utf8(out));
    const std::string head = framework::encode_delta_header(header);
    delta.write(head.data(), static_cast<std::streamsize>(head.size()));
    delta.write(frame->data(), static_cast<std::streamsize>(frame->size()));
    std::vector<std::unique_ptr<std::ifstream>> spill_in(spills.size());
    std::string block;
    for (const DataSource& source : data) {
        auto& from = spill_in[static_cast<std::size_t>(source.spill)];
        if (!from)
            from = std::make_unique<std::ifstream>(spills[static_cast<std::size_t>(source.spill)].path,
                                                   std::ios::binary);
        for (std::uint64_t done = 0; done < source.length;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(source.length - done, BLOCK));
            block.resize(n);
            if (!read_at(*from, source.offset + done, block.data(), n)) io_error("cannot read a scratch file");
            delta.write(block.data(), static_cast<std::streamsize>(n));
            done += n;
        }
    }
    delta.close();
    if (!delta) io_error("cannot write " + platform::to_utf8(out));
    return counts;
}

DeltaBase::~DeltaBase() {
    if (!temporary.empty()) platform::remove_tree(temporary);
}


namespace {

// A published package unpacked by the launcher's own package reader: its name rules, its CRC-32
// checks and its record.
class Unpacker : public framework::PackageVisitor {
public:
    explicit Unpacker(const fs::path& folder) : folder_(folder) {}
    std::expected<void, std::string> directory(const framework::PackageEntry& entry) override {
        if (platform::create_folders(folder_ / entry.destination)) return std::unexpected("cannot create a folder");
        return {};
    }
    std::expected<void, std::string> file(const framework::PackageEntry& entry) override {
        if (platform::create_folders((folder_ / entry.destination).parent_path()))
            return std::unexpected("cannot create a folder");
        return {};
    }
    std::expected<std::unique_ptr<framework::ContentSink>, std::string> content(
        const framework::PackageEntry& entry) override {
        auto sink = std::make_unique<Sink>();
        sink->file.reset(platform::open_file(folder_ / entry.destination, "wb"));
        if (!sink->file) return std::unexpected("cannot write " + entry.name);
        return sink;
    }

private:
    struct Sink : framework::ContentSink {
        platform::CHandle<std::FILE, std::fclose> file;
        std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
                return std::unexpected("cannot write the unpacked base");
            return {};
        }
        std::expected<void, std::string> finish() override {
            if (std::fclose(file.release()) != 0) return std::unexpected("cannot write the unpacked base");
            return {};
        }
    };
    fs::path folder_;
};

}  // namespace

std::unique_ptr<DeltaBase> open_delta_base(const fs::path& previous, const std::string& given_version) {
    auto owner = std::make_unique<DeltaBase>();
    DeltaBase& base = *owner;
    std::error_code error;
    if (fs::is_directory(previous, error)) {
        base.folder = previous;
        base.version = given_version;
        if (base.version.empty()) {
            auto record = framework::read_installation_record(previous / framework::RECORD_FILE_NAME);
            if (!record)
                usage_error("the previous game folder has no installation record; give --base-version");
            base.version = record->version.to_string();
        }
        return owner;
    }
    if (!fs::is_regular_file(previous, error))
        io_error("no such folder or package: " + platform::to_utf8(previous));
    base.temporary =
        fs::temp_directory_path() /
        platform::path_from_utf8("zorvan-delta-base-" + std::to_string(platform::current_process_id()));
    platform::remove_tree(base.temporary);
    if (platform::create_folders(base.temporary))
        io_error("cannot create " + platform::to_utf8(base.temporary));
    base.folder = base.temporary;
    Unpacker unpacker(base.folder);
    framework::PackageOptions options;
    options.threads = std::min<unsigned>(platform::usable_cores(), MAX_THREADS);
    auto record = framework::read_package(previous, options, unpacker);
    if (!record) rejected("the previous package cannot be read: " + record.error().reason);
    base.version = given_version.empty() ? record->version.to_string() : given_version;
    return owner;
}

void prove_delta(const fs::path& delta, const fs::path& base_folder, const std::string& base_version,
                 const fs::path& package, const std::string& package_sha256) {
    const ScratchFile scratch(scratch_path_beside(package, "rebuilt"));
    // Held to the package with the launcher's bounds: the header must name the package's own digest,
    // and the rebuild's digest, computed while it writes, must equal it, so no second read compares.
    auto header = framework::read_delta_header(delta);
    if (!header) rejected("the delta cannot be read back: " + header.error());
    std::error_code error;
    const framework::DeltaTarget target{header->target_version, fs::file_size(package, error), package_sha256};
    if (error) io_error("cannot read " + platform::to_utf8(package));
    auto digest = framework::apply_delta(delta, base_folder, base_version, target, scratch.path());
    if (!digest) rejected("the delta does not rebuild the package: " + digest.error());
    if (!framework::equals_ignoring_ascii_case(*digest, package_sha256))
        rejected("the package rebuilt from the delta differs from the package");
}

}  // namespace zorvan::tools
