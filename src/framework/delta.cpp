// Delta packages: the reader and applier, the package layout reader and the package writer's deflate.
#include "framework/delta.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: a frame's window before it is decoded
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "framework/ascii.hpp"
#include "framework/digest.hpp"
#include "framework/entry_names.hpp"
#include "framework/hex.hpp"
#include "framework/installation.hpp"
#include "framework/package.hpp"
#include "framework/semver.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_BLOCK = std::size_t{1} << 20;
// Each rebuilding thread moves bytes in blocks this large, so many threads stay within the memory bound.
constexpr std::size_t WORKER_BLOCK = std::size_t{256} << 10;
constexpr std::size_t MAX_WORKERS = 16;
constexpr std::size_t MAX_VERSION_TEXT = 256;
constexpr std::uint64_t MAX_WINDOW = std::uint64_t{1} << DELTA_WINDOW_LOG;

using Failure = std::unexpected<std::string>;

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Little-endian fields of the delta file; the first short read or over-long field is remembered.
class DeltaReader {
public:
    explicit DeltaReader(const fs::path& path) : in_(platform::file_call_path(path), std::ios::binary) {
        if (!in_.is_open()) return;
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
        in_.seekg(0);
    }
    bool is_open() const { return in_.is_open() && static_cast<bool>(in_); }
    std::uint64_t size() const { return size_; }

    bool bytes(char* out, std::size_t size) {
        in_.read(out, static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(in_.gcount()) == size;
    }
    std::optional<std::uint64_t> number(int width) {
        unsigned char raw[8] = {};
        if (!bytes(reinterpret_cast<char*>(raw), static_cast<std::size_t>(width))) return std::nullopt;
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | raw[i];
        return value;
    }
    std::optional<std::string> text(std::size_t limit) {
        auto length = number(4);
        if (!length || *length > limit || *length > left()) return std::nullopt;
        std::string value(static_cast<std::size_t>(*length), '\0');
        if (!bytes(value.data(), value.size())) return std::nullopt;
        return value;
    }
    bool at_end() { return in_.peek() == std::char_traits<char>::eof(); }
    std::uint64_t position() {
        const auto at = in_.tellg();
        return at < 0 ? size_ : static_cast<std::uint64_t>(at);
    }
    std::uint64_t left() { return size_ - std::min(position(), size_); }
    void seek(std::uint64_t offset) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(std::min(offset, size_)));
    }
    // Past `size` bytes, never beyond the end of the file.
    bool skip(std::uint64_t size) {
        if (size > left()) return false;
        in_.seekg(static_cast<std::streamoff>(size), std::ios::cur);
        return static_cast<bool>(in_);
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

std::expected<DeltaHeader, std::string> read_header(DeltaReader& reader) {
    char magic[sizeof DELTA_MAGIC];
    if (!reader.bytes(magic, sizeof magic) || std::memcmp(magic, DELTA_MAGIC, sizeof magic) != 0)
        return Failure("not a delta package");
    DeltaHeader header;
    auto base = reader.text(MAX_VERSION_TEXT);
    auto target = reader.text(MAX_VERSION_TEXT);
    if (!base || !target) return Failure("damaged delta header");
    header.base_version = std::move(*base);
    header.target_version = std::move(*target);
    if (!reader.bytes(reinterpret_cast<char*>(header.full_sha256.data()), header.full_sha256.size()))
        return Failure("damaged delta header");
    auto size = reader.number(8);
    if (!size) return Failure("damaged delta header");
    header.full_size = *size;
    return header;
}

// A patch frame is decoded only when it is one zstd frame whose window fits the bound and whose
// declared content, if any, is the piece's length. One-shot decoding ignores the window limit of the
// context, so it is checked here from the frame's own header.
std::expected<void, std::string> check_frame_header(std::string_view head, std::uint64_t length) {
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) != 0 || frame.frameType != ZSTD_frame)
        return Failure("a patch piece is not a zstd frame");
    if (frame.windowSize > MAX_WINDOW)
        return Failure("a patch frame's window is over " + std::to_string(MAX_WINDOW >> 20) + " MiB");
    if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && frame.frameContentSize != length)
        return Failure("a patch frame's size differs from its piece");
    return {};
}

// A base file's place inside the game folder, by the package reader's own name rules: no device
// name, no character Windows cannot hold, no climbing out. Refused before anything is opened.
std::expected<fs::path, std::string> base_relative_path(const std::string& name) {
    if (name.empty() || entry_name_has_root(name) || entry_is_directory(name) ||
        name.find('\\') != std::string::npos)
        return Failure("base file name refused: " + in_quotes(name));
    auto relative = package_entry_destination(name);
    if (!relative || relative->empty()) return Failure("base file name refused: " + in_quotes(name));
    return std::move(*relative);
}

// Opens a base file only as a regular file inside the game folder: every step below the folder is a
// folder and the last a regular file, none of them a link (nor a device, pipe or socket).
std::expected<std::ifstream, std::string> open_base(const fs::path& folder, const std::string& name,
                                                    std::uint64_t& size) {
    auto relative = base_relative_path(name);
    if (!relative) return std::unexpected(relative.error());
    fs::path at = folder;
    for (auto step = relative->begin(); step != relative->end(); ++step) {
        at /= *step;
        const bool last = std::next(step) == relative->end();
        const platform::EntryKind kind = platform::entry_kind(at);
        if (kind == platform::EntryKind::missing)
            return Failure("the installed file " + in_quotes(name) + " is missing");
        if (kind != (last ? platform::EntryKind::regular : platform::EntryKind::directory))
            return Failure("the installed file " + in_quotes(name) +
                           " is not a regular file in the game folder");
    }
    std::ifstream base(platform::file_call_path(at), std::ios::binary);
    if (!base) return Failure("the installed file " + in_quotes(name) + " cannot be read");
    base.seekg(0, std::ios::end);
    const auto end = base.tellg();
    if (end < 0) return Failure("the installed file " + in_quotes(name) + " cannot be read");
    size = static_cast<std::uint64_t>(end);
    return base;
}

// A job's published state: bytes of its range already in the file, or one of two final marks.
constexpr std::uint64_t MARK_DONE = UINT64_MAX - 1;
constexpr std::uint64_t MARK_FAILED = UINT64_MAX;
// Written bytes are handed to the hashing thread in steps this large, so it follows a long entry
// while that entry is still being rebuilt.
constexpr std::uint64_t PUBLISH_STEP = std::uint64_t{4} << 20;
// Stored entries copied whole from the base are cut into slices this large, so one large file does not
// hold the in-order hashing back behind a single thread.
constexpr std::uint64_t SLICE_SIZE = std::uint64_t{16} << 20;

// A job cut short because another one failed: not a cause of its own.
constexpr std::string_view STOPPED = "stopped after another failure";

// A record's place in the delta and in the output. Records cover the output end to end, in order.
struct Job {
    std::uint64_t delta_offset = 0;  // of the record's first byte after its tag
    std::uint64_t out_offset = 0;
    std::uint64_t out_length = 0;
    bool literal = false;
    bool patched = false;  // holds a piece's prefix, frame and output: one at a time
    bool deflated = false;
    // A slice of a large stored entry copied whole from the base file `base_name`, starting at
    // `base_offset`; the base file must still be `base_size` bytes long.
    bool slice = false;
    std::string base_name;
    std::uint64_t base_offset = 0;
    std::uint64_t base_size = 0;
    // A run of `pieces` changed pieces of a large stored patched entry, from `delta_offset` on; they make
    // the entry's bytes from `base_offset` on (the offset SAME pieces would read).
    std::uint64_t pieces = 0;
    // Written by the thread that ran the job before its final mark, read after the pool has stopped.
    std::uint64_t mark = 0;  // guarded by Progress::mutex
    bool failed = false;
    std::string failure;  // empty when even the text could not be made
};

// Where the rebuild's threads meet: each job's progress, and the stop once anything failed. The
// hashing thread checks a mark under the mutex, so a mark stored before its wait cannot be missed.
// (Not std::atomic::wait: where it has no futex, one wait table serves every atomic in the process,
// and a wake could reach the wrong waiter.)
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};

    void publish(Job& job, std::uint64_t mark) {
        {
            std::lock_guard lock(mutex);
            job.mark = mark;
        }
        changed.notify_all();
    }
    // Waits until the job's mark differs from `seen`, and returns it.
    std::uint64_t wait(const Job& job, std::uint64_t seen) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return job.mark != seen; });
        return job.mark;
    }
    std::uint64_t mark_of(const Job& job) {
        std::lock_guard lock(mutex);
        return job.mark;
    }
};

// One record's share of the rebuilt package: its bytes go to a known range of the output file, so
// records are rebuilt on several threads at once and hashed in order as they are written. Nothing is
// ever written outside the range; a write past it is refused before it happens.
class RegionWriter {
public:
    RegionWriter(std::fstream& file, Job& job, Progress& progress)
        : file_(file), job_(job), progress_(progress), length_(job.out_length) {
        file_.clear();
        file_.seekp(static_cast<std::streamoff>(job.out_offset));
    }
    bool write(std::string_view bytes) {
        if (bytes.size() > length_ - written_) {
            overrun_ = true;
            return false;
        }
        if (progress_.stop.load(std::memory_order_relaxed)) {
            stopped_ = true;
            return false;
        }
        written_ += bytes.size();
        file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (written_ - published_ >= PUBLISH_STEP && written_ < length_) {
            file_.flush();
            if (!file_) return false;
            published_ = written_;
            progress_.publish(job_, written_);
        }
        return static_cast<bool>(file_);
    }
    // The whole range was written and reached the file.
    bool complete() {
        file_.flush();
        return written_ == length_ && static_cast<bool>(file_);
    }
    // Why a write failed: the record made more bytes than it declared, another job failed, or the
    // file refused them.
    std::string failure() const {
        if (overrun_) return "a record makes more bytes than it declares";
        return stopped_ ? std::string(STOPPED) : "cannot write the package";
    }

private:
    std::fstream& file_;
    Job& job_;
    Progress& progress_;
    std::uint64_t length_;
    std::uint64_t written_ = 0;
    std::uint64_t published_ = 0;
    bool overrun_ = false;
    bool stopped_ = false;
};

// One entry's content on its way into the package, stored or deflated, checked against its record.
class EntrySink {
public:
    EntrySink(RegionWriter& writer, std::uint8_t method, int level)
        : writer_(writer),
          method_(method),
          deflater_(method == ZIP_METHOD_STORE ? PACKAGE_DEFLATE_LEVEL : level) {}
    bool put(std::string_view content) {
        size_ += content.size();
        digest_.update(content);
        if (method_ == ZIP_METHOD_STORE) return writer_.write(content);
        packed_.clear();
        return deflater_.feed(content, false, packed_) && writer_.write(packed_);
    }
    bool finish() {
        if (method_ == ZIP_METHOD_STORE) return true;
        packed_.clear();
        return deflater_.feed({}, true, packed_) && writer_.write(packed_);
    }
    bool ok() const { return method_ == ZIP_METHOD_STORE || deflater_.ok(); }
    std::uint64_t size() const { return size_; }
    std::optional<std::vector<unsigned char>> digest() { return digest_.finish(); }

private:
    RegionWriter& writer_;
    std::uint8_t method_;
    Deflater deflater_;
    Digest digest_;
    std::string packed_;
    std::uint64_t size_ = 0;
};

bool read_at(std::ifstream& in, std::uint64_t offset, char* out, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

std::expected<void, std::string> copy_base(std::ifstream& base, std::uint64_t offset, std::uint64_t length,
                                           std::string& buffer, EntrySink& sink, RegionWriter& writer) {
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, WORKER_BLOCK));
        buffer.resize(n);
        if (!read_at(base, offset, buffer.data(), n)) return Failure("a base file is shorter than recorded");
        if (!sink.put(buffer)) return Failure(writer.failure());
        offset += n;
        length -= n;
    }
    return {};
}

struct Buffers {
    std::string block;
    std::string prefix;
    std::string frame;
    std::string piece;
};

// `count` pieces of a patched entry, the first of which makes the entry's bytes from `position` on.
// The layout has checked every field already; the checks here keep the decoding safe on their own.
std::expected<void, std::string> patch_pieces(DeltaReader& reader, std::ifstream& base,
                                              std::uint64_t base_size, std::uint64_t position,
                                              std::uint64_t count, Buffers& buffers, EntrySink& sink,
                                              RegionWriter& writer) {
    platform::CHandle<ZSTD_DCtx, ZSTD_freeDCtx> context(ZSTD_createDCtx());
    if (!context ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG)))
        return Failure("cannot start zstd");
    for (std::uint64_t i = 0; i < count; ++i) {
        auto kind = reader.number(1);
        if (!kind) return Failure("damaged patch");
        if (*kind == DELTA_PIECE_SAME) {
            auto length = reader.number(8);
            if (!length || *length > base_size || position > base_size - *length)
                return Failure("damaged patch");
            if (auto copied = copy_base(base, position, *length, buffers.block, sink, writer); !copied)
                return copied;
            position += *length;
        } else if (*kind == DELTA_PIECE_RAW) {
            auto length = reader.number(8);
            if (!length || *length > DELTA_PIECE_SIZE) return Failure("damaged patch");
            buffers.piece.resize(static_cast<std::size_t>(*length));
            if (!reader.bytes(buffers.piece.data(), buffers.piece.size())) return Failure("damaged patch");
            if (!sink.put(buffers.piece)) return Failure(writer.failure());
            position += *length;
        } else if (*kind == DELTA_PIECE_ZSTD) {
            auto prefix_offset = reader.number(8);
            auto prefix_length = reader.number(8);
            auto length = reader.number(8);
            auto frame_length = reader.number(8);
            if (!frame_length || *prefix_length > DELTA_MAX_PREFIX || *prefix_offset > base_size ||
                *prefix_length > base_size - *prefix_offset || *length > DELTA_PIECE_SIZE ||
                *frame_length > ZSTD_compressBound(DELTA_PIECE_SIZE))
                return Failure("damaged patch");
            buffers.prefix.resize(static_cast<std::size_t>(*prefix_length));
            if (!read_at(base, *prefix_offset, buffers.prefix.data(), buffers.prefix.size()))
                return Failure("a base file is shorter than recorded");
            buffers.frame.resize(static_cast<std::size_t>(*frame_length));
            if (!reader.bytes(buffers.frame.data(), buffers.frame.size())) return Failure("damaged patch");
            if (auto frame = check_frame_header(buffers.frame, *length); !frame) return frame;
            if (ZSTD_findFrameCompressedSize(buffers.frame.data(), buffers.frame.size()) !=
                buffers.frame.size())
                return Failure("a patch piece is not exactly one zstd frame");
            buffers.piece.resize(static_cast<std::size_t>(*length));
            ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
            if (!buffers.prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(
                                               context.get(), buffers.prefix.data(), buffers.prefix.size())))
                return Failure("cannot use the base as prefix");
            const std::size_t got =
                ZSTD_decompressDCtx(context.get(), buffers.piece.data(), buffers.piece.size(),
                                    buffers.frame.data(), buffers.frame.size());
            if (ZSTD_isError(got) || got != buffers.piece.size())
                return Failure("a patch piece does not decode");
            if (!sink.put(buffers.piece)) return Failure(writer.failure());
            position += *length;
        } else {
            return Failure("unknown patch piece");
        }
    }
    return {};
}

std::expected<void, std::string> rebuild_entry(DeltaReader& reader, const fs::path& base_folder,
                                               Buffers& buffers, RegionWriter& writer) {
    auto name = reader.text(DELTA_MAX_NAME);
    auto method = reader.number(1);
    auto level = reader.number(1);
    auto size = reader.number(8);
    auto packed = reader.number(8);
    std::array<unsigned char, 32> expected{};
    if (!name || !method || !level || !size || !packed ||
        !reader.bytes(reinterpret_cast<char*>(expected.data()), expected.size()))
        return Failure("damaged entry record");
    if (*method != ZIP_METHOD_STORE && *method != ZIP_METHOD_DEFLATE) return Failure("unknown method");
    auto source = reader.number(1);
    auto base_name = reader.text(DELTA_MAX_NAME);
    if (!source || !base_name) return Failure("damaged entry record");
    std::uint64_t base_size = 0;
    auto opened = open_base(base_folder, *base_name, base_size);
    if (!opened) return std::unexpected(opened.error());
    std::ifstream& base = *opened;

    EntrySink sink(writer, static_cast<std::uint8_t>(*method), static_cast<int>(*level));
    if (!sink.ok()) return Failure("cannot start deflate");
    if (*source == DELTA_FROM_BASE) {
        if (base_size != *size)
            return Failure("the installed file " + in_quotes(*base_name) + " has changed");
        if (auto copied = copy_base(base, 0, base_size, buffers.block, sink, writer); !copied) return copied;
    } else if (*source == DELTA_FROM_PATCH) {
        auto recorded_base_size = reader.number(8);
        if (!recorded_base_size) return Failure("damaged entry record");
        if (*recorded_base_size != base_size)
            return Failure("the installed file " + in_quotes(*base_name) + " has changed");
        auto count = reader.number(4);
        if (!count) return Failure("damaged patch");
        if (auto patched = patch_pieces(reader, base, base_size, 0, *count, buffers, sink, writer); !patched)
            return patched;
    } else {
        return Failure("unknown entry source");
    }
    if (!sink.finish()) return Failure(writer.failure());
    if (!writer.complete())
        return Failure("the rebuilt entry " + in_quotes(*name) + " differs (a changed installed file?)");
    const auto digest = sink.digest();
    if (sink.size() != *size || !digest || !std::ranges::equal(*digest, expected))
        return Failure("the rebuilt entry " + in_quotes(*name) + " differs (a changed installed file?)");
    return {};
}

// Where a stored patched entry's pieces lie: runs of unchanged base bytes, or runs of changed pieces.
struct PieceRun {
    bool same = false;
    std::uint64_t entry_offset = 0;  // of the run's first byte within the entry
    std::uint64_t length = 0;
    std::uint64_t delta_offset = 0;  // of the first piece's tag, for changed runs
    std::uint64_t pieces = 0;
};
struct EntryLayout {
    std::uint64_t packed = 0;
    bool patched = false;
    bool deflated = false;
    std::string base_name;  // a stored entry made from this base file; empty otherwise
    std::uint64_t base_size = 0;
    std::uint64_t work = 0;      // content bytes plus the base prefixes its pieces load
    std::vector<PieceRun> runs;  // a stored patched entry's pieces
};
// Walks one ENTRY record without rebuilding it: where it ends, how many output bytes it makes and
// what it costs. Every field is checked here, before anything is written.
std::expected<EntryLayout, std::string> skip_entry(DeltaReader& reader) {
    auto name = reader.text(DELTA_MAX_NAME);
    auto method = reader.number(1);
    auto level = reader.number(1);
    auto size = reader.number(8);
    auto packed = reader.number(8);
    if (!name || !method || !level || !size || !packed || !reader.skip(32))
        return Failure("damaged entry record");
    if (*method == ZIP_METHOD_STORE ? *packed != *size || *level != 0
                                    : *method != ZIP_METHOD_DEFLATE || *level < 1 || *level > 9)
        return Failure("damaged entry record");
    if (*packed == 0) return Failure("an entry record makes no bytes");
    auto source = reader.number(1);
    auto base_name = reader.text(DELTA_MAX_NAME);
    if (!source || !base_name) return Failure("damaged entry record");
    if (auto relative = base_relative_path(*base_name); !relative) return std::unexpected(relative.error());
    const bool deflated = *method != ZIP_METHOD_STORE;
    if (*source == DELTA_FROM_BASE)
        return EntryLayout{*packed, false, deflated, deflated ? std::string() : std::move(*base_name),
                           *size,   *size, {}};
    if (*source != DELTA_FROM_PATCH) return Failure("unknown entry source");
    auto base_size = reader.number(8);
    auto count = reader.number(4);
    if (!base_size || !count) return Failure("damaged patch");
    if (*count == 0 || *count > delta_piece_limit(*size)) return Failure("a patch has too many pieces");
    EntryLayout layout{*packed, true, deflated, std::move(*base_name), *base_size, *size, {}};
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t at = reader.position();
        auto kind = reader.number(1);
        if (!kind) return Failure("damaged patch");
        std::uint64_t length = 0;
        if (*kind == DELTA_PIECE_SAME) {
            auto same = reader.number(8);
            if (!same || *same > *base_size || position > *base_size - *same) return Failure("damaged patch");
            length = *same;
        } else if (*kind == DELTA_PIECE_RAW) {
            auto raw = reader.number(8);
            if (!raw || *raw > DELTA_PIECE_SIZE || !reader.skip(*raw)) return Failure("damaged patch");
            length = *raw;
        } else if (*kind == DELTA_PIECE_ZSTD) {
            std::optional<std::uint64_t> field[4];
            for (auto& value : field) value = reader.number(8);
            if (!field[0] || !field[1] || !field[2] || !field[3] || *field[1] > DELTA_MAX_PREFIX ||
                *field[0] > *base_size || *field[1] > *base_size - *field[0] ||
                *field[2] > DELTA_PIECE_SIZE || *field[3] == 0 ||
                *field[3] > ZSTD_compressBound(DELTA_PIECE_SIZE) || *field[3] > reader.left())
                return Failure("damaged patch");
            std::string head(
                static_cast<std::size_t>(std::min<std::uint64_t>(*field[3], ZSTD_FRAMEHEADERSIZE_MAX)), '\0');
            if (!reader.bytes(head.data(), head.size()) || !reader.skip(*field[3] - head.size()))
                return Failure("damaged patch");
            if (auto frame = check_frame_header(head, *field[2]); !frame)
                return std::unexpected(frame.error());
            length = *field[2];
            layout.work += *field[1];
        } else {
            return Failure("unknown patch piece");
        }
        if (length == 0) return Failure("a patch piece makes no bytes");
        if (length > *size - std::min(position, *size)) return Failure("a patch makes more than its entry");
        const bool same = *kind == DELTA_PIECE_SAME;
        if (layout.runs.empty() || layout.runs.back().same != same || same)
            layout.runs.push_back(PieceRun{same, position, 0, at, 0});
        layout.runs.back().length += length;
        ++layout.runs.back().pieces;
        position += length;
    }
    if (position != *size) return Failure("a patch makes less than its entry");
    if (deflated) layout.runs.clear();
    return layout;
}

// The installed file a large stored entry's job reads, refused when its size is not the one the
// delta was made against.
std::expected<std::ifstream, std::string> open_base_of(const Job& job, const fs::path& base_folder) {
    std::uint64_t size = 0;
    auto base = open_base(base_folder, job.base_name, size);
    if (base && size != job.base_size)
        return Failure("the installed file " + in_quotes(job.base_name) + " has changed");
    return base;
}

// Copies one slice of a large stored entry from its base file.
std::expected<void, std::string> copy_slice(const Job& job, const fs::path& base_folder, Buffers& buffers,
                                            RegionWriter& writer) {
    auto opened = open_base_of(job, base_folder);
    if (!opened) return std::unexpected(opened.error());
    std::ifstream& base = *opened;
    for (std::uint64_t done = 0; done < job.out_length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(job.out_length - done, WORKER_BLOCK));
        buffers.block.resize(n);
        if (!read_at(base, job.base_offset + done, buffers.block.data(), n))
            return Failure("the installed file " + in_quotes(job.base_name) + " has changed");
        if (!writer.write(buffers.block)) return Failure(writer.failure());
        done += n;
    }
    if (!writer.complete()) return Failure("cannot write the package");
    return {};
}

// Rebuilds one run of changed pieces of a large stored patched entry.
std::expected<void, std::string> patch_run(const Job& job, DeltaReader& reader, const fs::path& base_folder,
                                           Buffers& buffers, RegionWriter& writer) {
    auto opened = open_base_of(job, base_folder);
    if (!opened) return std::unexpected(opened.error());
    std::ifstream& base = *opened;
    EntrySink sink(writer, ZIP_METHOD_STORE, 0);
    reader.seek(job.delta_offset);
    if (auto patched =
            patch_pieces(reader, base, job.base_size, job.base_offset, job.pieces, buffers, sink, writer);
        !patched)
        return patched;
    if (sink.size() != job.out_length || !writer.complete()) return Failure("damaged patch");
    return {};
}

// Runs one job with its own handles on the delta and the output.
std::expected<void, std::string> run_job(Job& job, DeltaReader& reader, std::fstream& out,
                                         const fs::path& base_folder, Buffers& buffers, Progress& progress) {
    RegionWriter writer(out, job, progress);
    if (job.slice) return copy_slice(job, base_folder, buffers, writer);
    if (job.pieces > 0) return patch_run(job, reader, base_folder, buffers, writer);
    reader.seek(job.delta_offset);
    if (!job.literal) return rebuild_entry(reader, base_folder, buffers, writer);
    for (std::uint64_t left = job.out_length; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, WORKER_BLOCK));
        buffers.block.resize(n);
        if (!reader.bytes(buffers.block.data(), n)) return Failure("the delta ends early");
        if (!writer.write(buffers.block)) return Failure(writer.failure());
        left -= n;
    }
    if (!writer.complete()) return Failure("cannot write the package");
    return {};
}

// Records a job's failure without letting a second failure (no memory for the text) escape.
void note_failure(Job& job, std::string_view why) noexcept {
    job.failed = true;
    try {
        job.failure = why;
    } catch (...) {
        job.failure.clear();
    }
}

// The rebuild's layout: every record's range in the output from the record headers alone, all of it
// checked against the target and the limits before the first byte is written.
std::expected<std::deque<Job>, std::string> plan_rebuild(DeltaReader& reader, const DeltaHeader& header) {
    std::deque<Job> jobs;
    std::uint64_t out_offset = 0, records = 0, work = 0;
    const std::uint64_t record_limit = delta_record_limit(header.full_size);
    const std::uint64_t work_limit = delta_work_limit(header.full_size);
    for (;;) {
        auto tag = reader.number(1);
        if (!tag) return Failure("the delta ends early");
        if (*tag == DELTA_END) break;
        if (++records > record_limit)
            return Failure("the delta has more than " + std::to_string(record_limit) + " records");
        Job& job = jobs.emplace_back();
        job.out_offset = out_offset;
        if (*tag == DELTA_LITERAL) {
            auto length = reader.number(8);
            if (!length) return Failure("damaged literal");
            if (*length == 0) return Failure("a literal record makes no bytes");
            if (*length > header.full_size - out_offset) return Failure("the rebuilt package is too long");
            job.literal = true;
            job.delta_offset = reader.position();
            job.out_length = *length;
            if (!reader.skip(*length)) return Failure("the delta ends early");
        } else if (*tag == DELTA_ENTRY) {
            job.delta_offset = reader.position();
            auto entry = skip_entry(reader);
            if (!entry) return std::unexpected(entry.error());
            if (entry->packed > header.full_size - out_offset)
                return Failure("the rebuilt package is too long");
            if (entry->work > work_limit - work)
                return Failure("the delta asks for more work than " + std::to_string(work_limit) +
                               " bytes of installed content");
            work += entry->work;
            job.out_length = entry->packed;
            job.patched = entry->patched;
            job.deflated = entry->deflated;
            const bool whole = !entry->patched && !entry->deflated;
            if (!entry->base_name.empty() && entry->packed > SLICE_SIZE && (whole || !entry->runs.empty())) {
                // A large stored file is rebuilt in pieces on all threads: its unchanged bytes in
                // slices, its changed pieces on the one thread for patches. Its bytes are the package's
                // own, so the package's digest at the end checks them; a per-entry digest would be
                // one more serial pass over them.
                jobs.pop_back();
                if (whole) entry->runs = {PieceRun{true, 0, entry->packed, 0, 1}};
                for (const PieceRun& run : entry->runs) {
                    for (std::uint64_t at = 0; at < run.length; at += run.same ? SLICE_SIZE : run.length) {
                        Job& part = jobs.emplace_back();
                        part.out_offset = out_offset + run.entry_offset + at;
                        part.out_length = run.same ? std::min(SLICE_SIZE, run.length - at) : run.length;
                        part.slice = run.same;
                        part.patched = !run.same;
                        part.pieces = run.same ? 0 : run.pieces;
                        part.delta_offset = run.delta_offset;
                        part.base_name = entry->base_name;
                        part.base_offset = run.entry_offset + at;
                        part.base_size = entry->base_size;
                    }
                }
                out_offset += entry->packed;
                continue;
            }
        } else {
            return Failure("unknown delta record");
        }
        out_offset += job.out_length;
    }
    if (!reader.at_end()) return Failure("bytes after the end of the delta");
    if (out_offset != header.full_size) return Failure("the delta makes fewer bytes than the package");
    return jobs;
}

std::expected<std::string, std::string> rebuild(const fs::path& delta, const fs::path& base_folder,
                                                std::string_view installed_version, const DeltaTarget& target,
                                                const fs::path& out) {
    DeltaReader reader(delta);
    if (!reader.is_open()) return Failure("cannot open the delta package");
    auto header = read_header(reader);
    if (!header) return std::unexpected(header.error());
    // The header must name exactly the signed full asset, so every bound below is the feed's.
    if (header->base_version != installed_version)
        return Failure("the delta starts from " + in_quotes(header->base_version) +
                       ", not from the installed version");
    if (header->target_version != target.version)
        return Failure("the delta brings " + in_quotes(header->target_version) + ", not " +
                       in_quotes(target.version));
    if (header->full_size != target.size)
        return Failure("the delta makes " + std::to_string(header->full_size) +
                       " bytes, the full package has " + std::to_string(target.size));
    std::array<unsigned char, 32> target_sha256{};
    if (!from_hex(target.sha256, target_sha256) || target_sha256 != header->full_sha256)
        return Failure("the delta makes another package than the full one (SHA-256)");

    auto planned = plan_rebuild(reader, *header);
    if (!planned) return std::unexpected(planned.error());
    std::deque<Job>& jobs = *planned;

    {
        platform::CHandle<std::FILE, std::fclose> created(platform::open_file(out, "wb"));
        if (!created) return Failure("cannot create the package");
    }
    // Entries are rebuilt over all cores at their known offsets while this thread hashes the output
    // in order behind them. Patched entries go to one thread, so their buffers exist once.
    std::vector<Job*> patched, plain;
    for (Job& job : jobs) (job.patched ? patched : plain).push_back(&job);
    // The hashing reads the package in order at about the speed of one copying thread, so each job is
    // started by when the hashing will need its end: its offset less its cost (deflating costs far
    // more per byte than copying), the earliest first.
    auto cost = [](const Job* job) { return job->deflated ? job->out_length * 32 : job->out_length; };
    auto latest_start = [&](const Job* job) {
        return static_cast<std::int64_t>(job->out_offset) - static_cast<std::int64_t>(cost(job));
    };
    std::stable_sort(plain.begin(), plain.end(),
                     [&](const Job* a, const Job* b) { return latest_start(a) < latest_start(b); });
    std::atomic<std::size_t> next_patched{0}, next_plain{0};
    Progress progress;
    // Every job a worker takes ends with a final mark, whatever is thrown, so the hashing never waits
    // for a job that no thread will finish.
    auto worker = [&](bool takes_patched) noexcept {
        std::unique_ptr<DeltaReader> own;
        std::unique_ptr<std::fstream> file;
        std::unique_ptr<Buffers> buffers;
        try {
            own = std::make_unique<DeltaReader>(delta);
            file = std::make_unique<std::fstream>(platform::file_call_path(out),
                                                  std::ios::in | std::ios::out | std::ios::binary);
            buffers = std::make_unique<Buffers>();
        } catch (...) {
            own.reset();
        }
        auto take = [&](std::vector<Job*>& list, std::atomic<std::size_t>& next) {
            for (std::size_t i; (i = next.fetch_add(1)) < list.size();) {
                Job& job = *list[i];
                bool done = false;
                if (!progress.stop.load(std::memory_order_relaxed)) {
                    try {
                        auto ran = own && own->is_open() && *file
                                       ? run_job(job, *own, *file, base_folder, *buffers, progress)
                                       : Failure("cannot open the delta or the package");
                        done = ran.has_value();
                        if (!done && ran.error() != STOPPED) note_failure(job, ran.error());
                    } catch (const std::bad_alloc&) {
                        note_failure(job, "out of memory while rebuilding");
                    } catch (const std::exception& error) {
                        note_failure(job, error.what());
                    } catch (...) {
                        note_failure(job, "the rebuild stopped");
                    }
                    if (!done) progress.stop.store(true, std::memory_order_relaxed);
                }
                progress.publish(job, done ? MARK_DONE : MARK_FAILED);
            }
        };
        if (takes_patched) take(patched, next_patched);
        take(plain, next_plain);
    };
    Digest digest;
    {
        // Stops and joins every worker on any way out, an exception on this thread included.
        struct Pool {
            Progress& progress;
            std::vector<std::jthread> threads;
            ~Pool() {
                progress.stop.store(true);
                for (std::jthread& thread : threads)
                    if (thread.joinable()) thread.join();
            }
        } pool{progress, {}};
        const std::size_t threads =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, MAX_WORKERS + 1) - 1;
        const std::size_t count = std::min(threads, jobs.size());
        pool.threads.reserve(count);
        for (std::size_t t = 0; t < count; ++t) pool.threads.emplace_back(worker, t == 0);
        std::ifstream written(platform::file_call_path(out), std::ios::binary);
        std::string block;
        for (Job& job : jobs) {
            std::uint64_t mark = progress.mark_of(job);
            for (std::uint64_t hashed = 0;;) {
                if (mark == MARK_FAILED) break;
                const std::uint64_t ready = mark == MARK_DONE ? job.out_length : mark;
                if (ready == hashed) {
                    if (mark == MARK_DONE) break;
                    mark = progress.wait(job, mark);
                    continue;
                }
                written.clear();
                written.seekg(static_cast<std::streamoff>(job.out_offset + hashed));
                while (hashed < ready) {
                    const std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(ready - hashed, COPY_BLOCK));
                    block.resize(n);
                    written.read(block.data(), static_cast<std::streamsize>(n));
                    if (static_cast<std::size_t>(written.gcount()) != n)
                        return Failure("cannot read the package back");
                    digest.update(block);
                    hashed += n;
                }
                mark = progress.mark_of(job);
            }
            if (mark == MARK_FAILED) break;
        }
    }
    // The first failure in the package's order names the cause.
    for (const Job& job : jobs)
        if (job.failed)
            return Failure(job.failure.empty() ? std::string("the rebuild stopped") : job.failure);
    const auto sum = digest.finish();
    if (!sum || !std::ranges::equal(*sum, header->full_sha256))
        return Failure("the rebuilt package differs from the release");
    return to_hex(*sum);
}

}  // namespace

std::optional<std::string> delta_base_version(std::string_view file_name) {
    if (file_name.size() <= PACKAGE_SUFFIX.size() || !file_name.ends_with(PACKAGE_SUFFIX))
        return std::nullopt;
    file_name.remove_suffix(PACKAGE_SUFFIX.size());
    const std::size_t mark = file_name.rfind('_');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string base(file_name.substr(mark + 1));
    if (!parse_semver(base)) return std::nullopt;
    return base;
}

std::optional<Asset> find_delta(const Feed& feed, const Asset& target, std::string_view installed) {
    for (const Asset& asset : feed) {
        if (!equals_ignoring_ascii_case(asset.type, "delta") || asset.version != target.version ||
            asset.package_id != target.package_id)
            continue;
        if (delta_base_version(asset.file_name) == installed) return asset;
    }
    return std::nullopt;
}

std::string delta_file_name(std::string_view id, std::string_view target, std::string_view base) {
    return std::string(id) + "-" + std::string(target) + "-delta_" + std::string(base) + ".nupkg";
}

std::expected<DeltaHeader, std::string> read_delta_header(const fs::path& delta) {
    DeltaReader reader(delta);
    if (!reader.is_open()) return Failure("cannot open the delta package");
    return read_header(reader);
}

DeltaTarget delta_target_of(const Asset& full) {
    return DeltaTarget{full.version, full.size, full.sha256};
}

std::expected<std::string, std::string> apply_delta(const fs::path& delta, const fs::path& base_folder,
                                                    std::string_view installed_version,
                                                    const DeltaTarget& target, const fs::path& out) {
    // Whatever is thrown is a refused delta: the caller falls back to the full package.
    try {
        return rebuild(delta, base_folder, installed_version, target, out);
    } catch (const std::bad_alloc&) {
        return Failure("out of memory");
    } catch (const std::exception& error) {
        return Failure(std::string("the rebuild stopped: ") + error.what());
    } catch (...) {
        return Failure("the rebuild stopped");
    }
}

namespace {

std::uint64_t le(const unsigned char* p, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

std::expected<std::vector<ZipPayload>, std::string> read_zip_payloads(const fs::path& zip) {
    std::ifstream in(platform::file_call_path(zip), std::ios::binary);
    if (!in) return Failure("cannot open the package");
    in.seekg(0, std::ios::end);
    const auto file_size = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + 22);
    std::string tail(static_cast<std::size_t>(tail_size), '\0');
    if (!read_at(in, file_size - tail_size, tail.data(), tail.size()))
        return Failure("cannot read the package");
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<std::size_t> end_record;
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
        if (le(t + i, 4) == 0x06054b50) {
            end_record = i;
            break;
        }
    }
    if (!end_record) return Failure("no end of central directory");
    std::uint64_t count = le(t + *end_record + 10, 2);
    std::uint64_t directory = le(t + *end_record + 16, 4);
    if (*end_record >= 20 && le(t + *end_record - 20, 4) == 0x07064b50) {
        const std::uint64_t zip64_end = le(t + *end_record - 20 + 8, 8);
        unsigned char record[56];
        if (!read_at(in, zip64_end, reinterpret_cast<char*>(record), sizeof record) ||
            le(record, 4) != 0x06064b50)
            return Failure("damaged ZIP64 end record");
        count = le(record + 32, 8);
        directory = le(record + 48, 8);
    }
    std::vector<ZipPayload> payloads;
    std::uint64_t at = directory;
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char fixed[46];
        if (!read_at(in, at, reinterpret_cast<char*>(fixed), sizeof fixed) || le(fixed, 4) != 0x02014b50)
            return Failure("damaged central directory");
        ZipPayload payload;
        payload.method = static_cast<std::uint16_t>(le(fixed + 10, 2));
        payload.compressed_size = le(fixed + 20, 4);
        payload.size = le(fixed + 24, 4);
        const std::size_t name_length = le(fixed + 28, 2), extra_length = le(fixed + 30, 2),
                          comment_length = le(fixed + 32, 2);
        std::uint64_t local = le(fixed + 42, 4);
        std::string rest(name_length + extra_length, '\0');
        if (!read_at(in, at + 46, rest.data(), rest.size())) return Failure("damaged central directory");
        payload.name = rest.substr(0, name_length);
        const auto* e = reinterpret_cast<const unsigned char*>(rest.data()) + name_length;
        for (std::size_t x = 0; x + 4 <= extra_length;) {
            const std::size_t id = le(e + x, 2), length = le(e + x + 2, 2);
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                std::size_t field = x + 4;
                auto take = [&](std::uint64_t& value) {
                    if (value == 0xffffffff && field + 8 <= x + 4 + length) {
                        value = le(e + field, 8);
                        field += 8;
                    }
                };
                take(payload.size);
                take(payload.compressed_size);
                take(local);
            }
            x += 4 + length;
        }
        unsigned char header[30];
        if (!read_at(in, local, reinterpret_cast<char*>(header), sizeof header) ||
            le(header, 4) != 0x04034b50)
            return Failure("damaged local header of " + payload.name);
        payload.offset = local + 30 + le(header + 26, 2) + le(header + 28, 2);
        if (payload.offset > file_size || payload.compressed_size > file_size - payload.offset)
            return Failure("entry data outside the package: " + payload.name);
        payloads.push_back(std::move(payload));
        at += 46 + name_length + extra_length + comment_length;
    }
    std::sort(payloads.begin(), payloads.end(),
              [](const auto& a, const auto& b) { return a.offset < b.offset; });
    return payloads;
}

// The package writer (libzip) deflates with zlib at the given level, its largest memory level and a
// raw stream; the same settings give the same bytes here.
Deflater::Deflater(int level) {
    auto* stream = new z_stream{};
    ok_ = level >= 1 && level <= 9 &&
          deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    stream_ = stream;
}

Deflater::~Deflater() {
    auto* stream = static_cast<z_stream*>(stream_);
    if (ok_) deflateEnd(stream);
    delete stream;
}

bool Deflater::feed(std::string_view input, bool finish, std::string& out) {
    if (!ok_) return false;
    auto* stream = static_cast<z_stream*>(stream_);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream->avail_in = static_cast<uInt>(input.size());
    unsigned char buffer[1 << 16];
    for (;;) {
        stream->next_out = buffer;
        stream->avail_out = sizeof buffer;
        const int status = deflate(stream, finish ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) return ok_ = false;
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream->avail_out);
        if (finish ? status == Z_STREAM_END : (stream->avail_in == 0 && stream->avail_out != 0)) return true;
    }
}

}  // namespace zorvan::framework
