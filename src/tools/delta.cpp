// The delta writer: entries unchanged since the base are copied, changed ones patched against the
// installed file (copies found anywhere in it, the rest compressed with zstd against the base bytes
// around where it belongs), new ones and the package's own structure carried as bytes. Entries are
// analysed on all cores; the metadata is written once all of them are known.
#include "tools/delta.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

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
using framework::DeltaPiece;
using framework::ZipCentralEntry;

constexpr std::size_t BLOCK = std::size_t{1} << 20;
// zstd's levels for changed bytes: its strongest where the piece and its prefix are small (small
// files), where it costs little, a middle one where it would spend seconds indexing a large prefix.
constexpr int PATCH_LEVEL = 9;
constexpr int SMALL_PATCH_LEVEL = 19;
constexpr std::size_t SMALL_PATCH = std::size_t{1} << 20;
constexpr std::size_t MAX_THREADS = 16;
// A deflated entry is checked against the package writer's deflate on its first output bytes (256 KiB);
// the full rebuild that proves the delta checks the rest.
constexpr std::size_t DEFLATE_CHECK = std::size_t{256} << 10;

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

// One file entry of the new package: where its local header and data lie, and whether its local
// header is the one its central directory entry implies.
struct PackageEntry {
    std::uint32_t index = 0;  // in the central directory
    const ZipCentralEntry* central = nullptr;
    std::uint64_t local_offset = 0, data_offset = 0;
    bool derived_header = false;
};
struct PackageLayout {
    std::uint64_t size = 0;
    std::uint64_t directory = 0;  // where the central directory starts; the tail runs to the end
    std::string tail;
    std::vector<ZipCentralEntry> central;
    std::vector<PackageEntry> entries;  // in file order
};

PackageLayout read_layout(const fs::path& package) {
    std::ifstream in(package, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(package));
    PackageLayout layout;
    std::error_code error;
    layout.size = fs::file_size(package, error);
    if (error) io_error("cannot read " + platform::to_utf8(package));
    const std::uint64_t tail_size = std::min<std::uint64_t>(layout.size, 65535 + 22);
    std::string end(static_cast<std::size_t>(tail_size), '\0');
    if (!read_at(in, layout.size - tail_size, end.data(), end.size()))
        io_error("cannot read the new package");
    const auto* t = reinterpret_cast<const unsigned char*>(end.data());
    std::optional<std::size_t> record;
    for (std::size_t i = end.size() >= 22 ? end.size() - 22 + 1 : 0; i-- > 0;)
        if (le(t + i, 4) == 0x06054b50) {
            record = i;
            break;
        }
    if (!record) rejected("the new package has no end of central directory");
    layout.directory = le(t + *record + 16, 4);
    if (*record >= 20 && le(t + *record - 20, 4) == 0x07064b50) {
        unsigned char zip64[56];
        if (!read_at(in, le(t + *record - 20 + 8, 8), reinterpret_cast<char*>(zip64), sizeof zip64) ||
            le(zip64, 4) != 0x06064b50)
            rejected("damaged ZIP64 end record in the new package");
        layout.directory = le(zip64 + 48, 8);
    }
    if (layout.directory > layout.size) rejected("damaged central directory in the new package");
    layout.tail.resize(static_cast<std::size_t>(layout.size - layout.directory));
    if (!read_at(in, layout.directory, layout.tail.data(), layout.tail.size()))
        io_error("cannot read the new package");
    auto central = framework::parse_central_directory(layout.tail, UINT64_MAX);
    if (!central) rejected("the new package's " + central.error());
    layout.central = std::move(*central);
    for (std::uint32_t i = 0; i < layout.central.size(); ++i) {
        const ZipCentralEntry& entry = layout.central[i];
        unsigned char fixed[30];
        if (!read_at(in, entry.local_offset, reinterpret_cast<char*>(fixed), sizeof fixed) ||
            le(fixed, 4) != 0x04034b50)
            rejected("damaged local header of " + entry.name + " in the new package");
        PackageEntry& item = layout.entries.emplace_back();
        item.index = i;
        item.central = &entry;
        item.local_offset = entry.local_offset;
        item.data_offset = entry.local_offset + 30 + le(fixed + 26, 2) + le(fixed + 28, 2);
        if (item.data_offset > layout.directory || entry.packed > layout.directory - item.data_offset)
            rejected("entry data outside the package: " + entry.name);
        std::string header(static_cast<std::size_t>(item.data_offset - item.local_offset), '\0');
        if (!read_at(in, item.local_offset, header.data(), header.size()))
            io_error("cannot read the new package");
        item.derived_header = header == framework::derived_local_header(entry);
    }
    std::sort(layout.entries.begin(), layout.entries.end(),
              [](const PackageEntry& a, const PackageEntry& b) { return a.local_offset < b.local_offset; });
    for (std::size_t i = 1; i < layout.entries.size(); ++i)
        if (layout.entries[i].local_offset <
            layout.entries[i - 1].data_offset + layout.entries[i - 1].central->packed)
            rejected("overlapping entries in the new package");
    return layout;
}

// An entry's content read from the package: as it is when stored, inflated when deflated.
class ContentReader {
public:
    ContentReader(std::ifstream& package, const PackageEntry& entry)
        : package_(package),
          at_(entry.data_offset),
          left_(entry.central->packed),
          deflated_(entry.central->method == framework::ZIP_METHOD_DEFLATE) {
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
};

// Content-defined cut points: the same content cuts the same way wherever it lies, so content that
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

// What one entry becomes.
struct EntryPlan {
    enum Kind { literal, copy, patch } kind = literal;
    std::uint64_t base_size = 0;
    std::vector<DeltaPiece> pieces;  // data offsets within `spill`
    int spill = -1;                  // the worker whose spill file holds the pieces' data
    std::uint64_t spill_offset = 0, data_length = 0;
    std::uint64_t work = 0;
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
    PatchEncoder(std::ifstream& base, std::uint64_t base_size, const ChunkIndex& index, Spill& spill,
                 std::uint64_t limit)
        : base_(base),
          base_size_(base_size),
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
                if (!read_at(base_, at->offset, compare_.data(), compare_.size()) || compare_ != chunk)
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
        if (n == 0 || !read_at(base_, at, compare_.data(), n)) return 0;
        std::size_t same = 0;
        while (same < n && compare_[same] == chunk[same]) ++same;
        return same;
    }
    // How many of the pending bytes' last bytes equal the base bytes right before the current run.
    std::uint64_t matching_suffix() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), run_base_));
        compare_.resize(n);
        if (n == 0 || !read_at(base_, run_base_ - n, compare_.data(), n)) return 0;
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
        if (pending_.size() >= framework::DELTA_PIECE_SIZE) flush_pending(false);
    }

    // Pending bytes as ZSTD or RAW pieces: all of them, or only whole pieces.
    void flush_pending(bool all) {
        if (failed_) {
            pending_.clear();
            return;
        }
        std::size_t done = 0;
        while (pending_.size() - done >= (all ? 1 : framework::DELTA_PIECE_SIZE)) {
            const std::size_t n = std::min<std::size_t>(pending_.size() - done, framework::DELTA_PIECE_SIZE);
            encode(std::string_view(pending_).substr(done, n), pending_start_ + done);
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
        if (!prefix_.empty() && !read_at(base_, start, prefix_.data(), prefix_.size()))
            io_error("cannot read a base file");
        ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(
            context_.get(), ZSTD_c_compressionLevel,
            prefix_.size() + target.size() <= SMALL_PATCH ? SMALL_PATCH_LEVEL : PATCH_LEVEL);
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

    std::ifstream& base_;
    std::uint64_t base_size_;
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

// The settings one entry is analysed with.
struct Analysis {
    const fs::path& package;
    const fs::path& base_folder;
    std::counting_semaphore<>& patch_slots;  // patching holds a zstd context and a base index
};

// What an entry can become, by comparing its content with the installed file of the same name.
EntryPlan analyse(const Analysis& settings, const PackageEntry& entry, std::ifstream& package, Spill& spill,
                  int spill_id) {
    EntryPlan plan;
    const ZipCentralEntry& central = *entry.central;
    const bool stored = central.method == framework::ZIP_METHOD_STORE && central.size == central.packed;
    if (!stored && central.method != framework::ZIP_METHOD_DEFLATE) return plan;
    if (central.packed == 0 || !framework::delta_base_relative_path(central.name)) return plan;
    const fs::path base_path = settings.base_folder / platform::path_from_utf8(central.name);
    if (platform::entry_kind(base_path) != platform::EntryKind::regular) return plan;
    std::error_code error;
    const std::uint64_t base_size = fs::file_size(base_path, error);
    std::ifstream base(base_path, std::ios::binary);
    if (error || !base) return plan;
    plan.base_size = base_size;

    // One pass: the content against the installed file, and the first deflated bytes against the
    // package writer's deflate (all of them when the entry is small).
    bool same = base_size == central.size;
    bool checking = !stored;
    {
        ContentReader content(package, entry);
        framework::Deflater deflater;
        std::string chunk, from_base, produced, expected;
        std::uint64_t offset = 0;
        for (;;) {
            content.next(chunk);
            if (chunk.empty()) break;
            if (checking) {
                const bool last = offset + chunk.size() >= central.size;
                if (!deflater.feed(chunk, last, produced) || produced.size() > central.packed ||
                    (last && produced.size() != central.packed))
                    return plan;
                if (last || produced.size() >= DEFLATE_CHECK) {
                    expected.resize(produced.size());
                    if (!read_at(package, entry.data_offset, expected.data(), expected.size()) ||
                        expected != produced)
                        return plan;
                    checking = false;
                }
            }
            if (same) {
                from_base.resize(chunk.size());
                same = read_at(base, offset, from_base.data(), from_base.size()) && from_base == chunk;
            }
            offset += chunk.size();
            if (!same && !checking) break;
        }
        if (checking || (same && offset != central.size)) return plan;
    }
    if (same) {
        plan.kind = EntryPlan::copy;
        plan.work = central.size;
        return plan;
    }

    settings.patch_slots.acquire();
    struct Release {
        std::counting_semaphore<>& slots;
        ~Release() { slots.release(); }
    } release{settings.patch_slots};
    Chunker chunker(base_size);
    ChunkIndex index;
    index.build(base, base_size, chunker);
    const std::uint64_t start = spill.size;
    PatchEncoder encoder(base, base_size, index, spill, central.packed);
    ContentReader content(package, entry);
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
    if (!pieces || pieces->size() > framework::delta_piece_limit(central.size) ||
        data_length >= central.packed) {
        return plan;
    }
    plan.kind = EntryPlan::patch;
    plan.pieces = std::move(*pieces);
    plan.spill = spill_id;
    plan.spill_offset = start;
    plan.data_length = data_length;
    plan.work = central.size + prefixes;
    return plan;
}

platform::CHandle<zip_t, zip_discard> open_zip(const fs::path& path) {
    std::FILE* file = platform::open_file(path, "rb");
    if (!file) io_error("cannot open " + platform::to_utf8(path));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        io_error("cannot read " + platform::to_utf8(path));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        io_error("not a ZIP archive: " + platform::to_utf8(path));
    }
    return platform::CHandle<zip_t, zip_discard>(archive);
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

    // Every entry analysed on all cores, the largest first so the last to finish is a small one.
    if (threads == 0) threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, MAX_THREADS);
    std::vector<EntryPlan> plans(layout.entries.size());
    std::vector<std::size_t> order(layout.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return layout.entries[a].central->size > layout.entries[b].central->size;
    });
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
    std::counting_semaphore<> patch_slots(2);
    const Analysis settings{package, base_folder, patch_slots};
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    std::ifstream in(package, std::ios::binary);
                    if (!in) io_error("cannot open " + platform::to_utf8(package));
                    for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                        plans[order[i]] =
                            analyse(settings, layout.entries[order[i]], in, spills[t], static_cast<int>(t));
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
    for (Spill& spill : spills)
        if (std::fflush(spill.file.get()) != 0) io_error("cannot write a scratch file");

    // The metadata, in the package's order, within the reader's bounds: an entry beyond them travels
    // as bytes.
    std::string metadata;
    framework::put_delta_varint(metadata, layout.tail.size());
    metadata += layout.tail;
    struct DataSource {
        int spill;  // -1: the package
        std::uint64_t offset, length;
    };
    std::vector<DataSource> data;
    std::uint64_t records = 0, pieces = 0;
    const std::uint64_t record_limit = framework::delta_record_limit(layout.size);
    std::uint64_t work_left = framework::delta_work_limit(layout.size);
    auto bytes_record = [&](std::uint64_t from, std::uint64_t to) {
        if (to <= from) return;
        metadata += static_cast<char>(framework::DELTA_DATA);
        framework::put_delta_varint(metadata, to - from);
        data.push_back({-1, from, to - from});
        ++records;
    };
    DeltaCounts counts;
    std::uint64_t at = 0;  // the package's bytes before `at` have their records
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const PackageEntry& entry = layout.entries[i];
        EntryPlan& plan = plans[i];
        const ZipCentralEntry& central = *entry.central;
        // Room for this entry's records, one before it and the last one.
        if (records + 4 > record_limit) break;
        if (plan.kind != EntryPlan::literal &&
            (plan.work > work_left || plan.pieces.size() > framework::DELTA_MAX_PIECES - pieces))
            plan.kind = EntryPlan::literal;
        bytes_record(at, entry.derived_header ? entry.local_offset : entry.data_offset);
        if (plan.kind == EntryPlan::literal) {
            if (entry.derived_header) {
                metadata += static_cast<char>(framework::DELTA_HEADER);
                framework::put_delta_varint(metadata, entry.index);
                ++records;
            }
            bytes_record(entry.data_offset, entry.data_offset + central.packed);
            if (!framework::entry_is_directory(central.name)) ++counts.literal;
        } else {
            const bool deflated = central.method == framework::ZIP_METHOD_DEFLATE;
            framework::encode_delta_entry(
                metadata, entry.index, entry.derived_header ? framework::DELTA_ENTRY_DERIVED_HEADER : 0,
                deflated ? framework::PACKAGE_DEFLATE_LEVEL : 0,
                plan.kind == EntryPlan::copy ? framework::DELTA_FROM_BASE : framework::DELTA_FROM_PATCH,
                plan.base_size, plan.pieces);
            ++records;
            work_left -= plan.work;
            pieces += plan.pieces.size();
            if (plan.data_length > 0) data.push_back({plan.spill, plan.spill_offset, plan.data_length});
            ++(plan.kind == EntryPlan::copy ? counts.from_base : counts.patched);
        }
        at = entry.data_offset + central.packed;
    }
    bytes_record(at, layout.directory);
    metadata += static_cast<char>(framework::DELTA_END);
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
    std::ifstream in(package, std::ios::binary);
    std::vector<std::unique_ptr<std::ifstream>> spill_in(spills.size());
    std::string block;
    for (const DataSource& source : data) {
        std::ifstream* from = &in;
        if (source.spill >= 0) {
            auto& opened = spill_in[static_cast<std::size_t>(source.spill)];
            if (!opened)
                opened = std::make_unique<std::ifstream>(spills[static_cast<std::size_t>(source.spill)].path,
                                                         std::ios::binary);
            from = opened.get();
        }
        for (std::uint64_t done = 0; done < source.length;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(source.length - done, BLOCK));
            block.resize(n);
            if (!read_at(*from, source.offset + done, block.data(), n))
                io_error("cannot read a scratch file");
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
    // A published package: unpack it, judged by the launcher's own name rules.
    base.temporary =
        fs::temp_directory_path() /
        platform::path_from_utf8("zorvan-delta-base-" + std::to_string(platform::current_process_id()));
    platform::remove_tree(base.temporary);
    if (platform::create_folders(base.temporary))
        io_error("cannot create " + platform::to_utf8(base.temporary));
    base.folder = base.temporary;
    auto archive = open_zip(previous);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> block(BLOCK);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        if (!raw) rejected("an unreadable entry name in " + platform::to_utf8(previous));
        const std::string name = raw;
        if (!framework::entry_name_is_safe(name) || framework::entry_name_has_root(name) ||
            name.find('\\') != std::string::npos)
            rejected("unsafe entry name in the previous package: " + name);
        if (framework::entry_is_directory(name)) continue;
        const fs::path target = base.folder / platform::path_from_utf8(name);
        fs::create_directories(target.parent_path(), error);
        platform::CHandle<zip_file_t, zip_fclose> entry(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!entry || !out) io_error("cannot unpack " + name);
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
            if (got < 0) io_error("cannot unpack " + name);
            if (got == 0) break;
            out.write(block.data(), got);
        }
        if (!out) io_error("cannot unpack " + name);
    }
    auto record = framework::read_installation_record(base.folder / framework::RECORD_FILE_NAME);
    if (!record) rejected("the previous package has no valid installation record: " + record.error());
    base.version = given_version.empty() ? record->version.to_string() : given_version;
    return owner;
}

void prove_delta(const fs::path& delta, const fs::path& base_folder, const std::string& base_version,
                 const fs::path& package) {
    const ScratchFile scratch(scratch_path_beside(package, "rebuilt"));
    const fs::path& rebuilt = scratch.path();
    // Held to the package with the launcher's bounds. The header's digest stands for the package's:
    // the rebuild must give it, and the rebuilt bytes must equal the package's.
    auto header = framework::read_delta_header(delta);
    if (!header) rejected("the delta cannot be read back: " + header.error());
    std::error_code error;
    const framework::DeltaTarget target{header->target_version, fs::file_size(package, error),
                                        framework::to_hex(header->full_sha256)};
    if (error) io_error("cannot read " + platform::to_utf8(package));
    auto digest = framework::apply_delta(delta, base_folder, base_version, target, rebuilt);
    if (!digest) rejected("the delta does not rebuild the package: " + digest.error());
    std::ifstream a(package, std::ios::binary), b(rebuilt, std::ios::binary);
    std::vector<char> x(BLOCK), y(BLOCK);
    for (;;) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
            rejected("the package rebuilt from the delta differs from the package");
        if (a.gcount() == 0) break;
    }
}

}  // namespace zorvan::tools
