// Delta packages: the rebuild of a full package from the installed files and a parsed delta, and the
// package writer's deflate.
#include "framework/delta.hpp"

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
#include "framework/hex.hpp"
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

using Failure = std::unexpected<std::string>;

std::string in_quotes(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text);
    quoted += '"';
    return quoted;
}

// Opens a base file only as a regular file inside the game folder: every step below the folder is a
// folder and the last a regular file, none of them a link (nor a device, pipe or socket).
std::expected<std::ifstream, std::string> open_base(const fs::path& folder, const std::string& name,
                                                    std::uint64_t& size) {
    auto relative = delta_base_relative_path(name);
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
// The unchanged bytes of large stored entries are cut into slices this large, so one large file does
// not hold the in-order hashing back behind a single thread.
constexpr std::uint64_t SLICE_SIZE = std::uint64_t{16} << 20;

// A job cut short because another one failed: not a cause of its own.
constexpr std::string_view STOPPED = "stopped after another failure";

// One share of the output: records cover the output end to end, in order, and large stored entries
// are cut into several jobs.
enum class JobKind {
    bytes,   // `bytes`: from the metadata or a derived local header
    data,    // `out_length` bytes of the delta file from `data_offset`
    entry,   // a whole ENTRY record
    slice,   // base bytes from `base_offset` of a large stored entry's base file
    pieces,  // `piece_count` changed pieces of a large stored entry, from `first_piece` on
};
struct Job {
    JobKind kind = JobKind::bytes;
    std::uint64_t out_offset = 0;
    std::uint64_t out_length = 0;
    bool patched = false;  // holds a piece's prefix, frame and output: one at a time
    bool deflated = false;
    std::string_view bytes;
    std::uint64_t data_offset = 0;
    const DeltaRecord* record = nullptr;  // entry, slice, pieces
    std::uint64_t base_offset = 0;
    std::size_t first_piece = 0, piece_count = 0;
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

// One entry's content on its way into the package, stored or deflated (by `deflater`, fresh or
// reset), with its size and CRC-32.
class EntrySink {
public:
    EntrySink(RegionWriter& writer, Deflater* deflater) : writer_(writer), deflater_(deflater) {}
    bool put(std::string_view content) {
        size_ += content.size();
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(content.data()), content.size());
        if (!deflater_) return writer_.write(content);
        packed_.clear();
        return deflater_->feed(content, false, packed_) && writer_.write(packed_);
    }
    bool finish() {
        if (!deflater_) return true;
        packed_.clear();
        return deflater_->feed({}, true, packed_) && writer_.write(packed_);
    }
    std::uint64_t size() const { return size_; }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    RegionWriter& writer_;
    Deflater* deflater_;
    std::string packed_;
    std::uint64_t size_ = 0;
    uLong crc_ = 0;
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
    // One deflate state per level, reset between entries: a fresh one costs a few hundred KiB of
    // allocation, which thousands of small entries would pay again and again.
    std::array<std::unique_ptr<Deflater>, 10> deflaters;
    Deflater* deflater(int level) {
        if (level < 1 || level > 9) return nullptr;
        auto& kept = deflaters[static_cast<std::size_t>(level)];
        if (kept && kept->reset()) return kept.get();
        kept = std::make_unique<Deflater>(level);
        return kept->ok() ? kept.get() : nullptr;
    }
};

// What one rebuilding thread reads from: the parsed delta, its own handle on the delta file, the
// game folder.
struct Context {
    const ParsedDelta& delta;
    std::ifstream& file;
    const fs::path& base_folder;
    Buffers& buffers;
};

// Pieces [first, first + count) of a patched entry, their fields checked by the parser already; the
// checks here keep the decoding safe on their own.
std::expected<void, std::string> patch_pieces(Context& context, std::ifstream& base, std::uint64_t base_size,
                                              std::size_t first, std::size_t count, EntrySink& sink,
                                              RegionWriter& writer) {
    platform::CHandle<ZSTD_DCtx, ZSTD_freeDCtx> zstd(ZSTD_createDCtx());
    if (!zstd || ZSTD_isError(ZSTD_DCtx_setParameter(zstd.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG)))
        return Failure("cannot start zstd");
    Buffers& buffers = context.buffers;
    for (std::size_t i = first; i < first + count; ++i) {
        const DeltaPiece& piece = context.delta.pieces[i];
        if (piece.kind == DELTA_PIECE_COPY) {
            if (piece.base_offset > base_size || piece.length > base_size - piece.base_offset)
                return Failure("damaged patch");
            if (auto copied = copy_base(base, piece.base_offset, piece.length, buffers.block, sink, writer);
                !copied)
                return copied;
            continue;
        }
        if (piece.length > DELTA_PIECE_SIZE) return Failure("damaged patch");
        buffers.piece.resize(static_cast<std::size_t>(piece.length));
        if (piece.kind == DELTA_PIECE_RAW) {
            if (!read_at(context.file, piece.data_offset, buffers.piece.data(), buffers.piece.size()))
                return Failure("the delta ends early");
        } else {
            if (piece.prefix_length > DELTA_MAX_PREFIX ||
                piece.data_length > ZSTD_compressBound(DELTA_PIECE_SIZE))
                return Failure("damaged patch");
            buffers.prefix.resize(static_cast<std::size_t>(piece.prefix_length));
            if (!read_at(base, piece.base_offset, buffers.prefix.data(), buffers.prefix.size()))
                return Failure("a base file is shorter than recorded");
            buffers.frame.resize(static_cast<std::size_t>(piece.data_length));
            if (!read_at(context.file, piece.data_offset, buffers.frame.data(), buffers.frame.size()))
                return Failure("the delta ends early");
            if (ZSTD_findFrameCompressedSize(buffers.frame.data(), buffers.frame.size()) !=
                buffers.frame.size())
                return Failure("a patch piece is not exactly one zstd frame");
            ZSTD_DCtx_reset(zstd.get(), ZSTD_reset_session_only);
            if (!buffers.prefix.empty() &&
                ZSTD_isError(ZSTD_DCtx_refPrefix(zstd.get(), buffers.prefix.data(), buffers.prefix.size())))
                return Failure("cannot use the base as prefix");
            const std::size_t got =
                ZSTD_decompressDCtx(zstd.get(), buffers.piece.data(), buffers.piece.size(),
                                    buffers.frame.data(), buffers.frame.size());
            if (ZSTD_isError(got) || got != buffers.piece.size())
                return Failure("a patch piece does not decode");
        }
        if (!sink.put(buffers.piece)) return Failure(writer.failure());
    }
    return {};
}

// The installed file an ENTRY record reads, refused when its size is not the one the delta was made
// against.
std::expected<std::ifstream, std::string> open_base_of(const Context& context, const DeltaRecord& record) {
    const std::string& name = context.delta.central[record.entry].name;
    std::uint64_t size = 0;
    auto base = open_base(context.base_folder, name, size);
    if (base && size != record.base_size)
        return Failure("the installed file " + in_quotes(name) + " has changed");
    return base;
}

// A whole entry: its derived local header, then its content made and stored or deflated, checked by
// its size and CRC-32 when it ends.
std::expected<void, std::string> rebuild_entry(Context& context, const DeltaRecord& record,
                                               RegionWriter& writer) {
    const ZipCentralEntry& entry = context.delta.central[record.entry];
    if (!writer.write(context.delta.local_header_of(record))) return Failure(writer.failure());
    auto opened = open_base_of(context, record);
    if (!opened) return std::unexpected(opened.error());
    std::ifstream& base = *opened;
    Deflater* deflater = nullptr;
    if (entry.method != ZIP_METHOD_STORE && !(deflater = context.buffers.deflater(record.level)))
        return Failure("cannot start deflate");
    EntrySink sink(writer, deflater);
    if (record.source == DELTA_FROM_BASE) {
        if (auto copied = copy_base(base, 0, record.base_size, context.buffers.block, sink, writer); !copied)
            return copied;
    } else if (auto patched = patch_pieces(context, base, record.base_size, record.first_piece,
                                           record.piece_count, sink, writer);
               !patched) {
        return patched;
    }
    if (!sink.finish()) return Failure(writer.failure());
    if (!writer.complete() || sink.size() != entry.size || sink.crc() != entry.crc)
        return Failure("the rebuilt entry " + in_quotes(entry.name) + " differs (a changed installed file?)");
    return {};
}

// Copies one slice of a large stored entry from its base file.
std::expected<void, std::string> copy_slice(Context& context, const Job& job, RegionWriter& writer) {
    auto opened = open_base_of(context, *job.record);
    if (!opened) return std::unexpected(opened.error());
    std::ifstream& base = *opened;
    std::string& block = context.buffers.block;
    for (std::uint64_t done = 0; done < job.out_length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(job.out_length - done, WORKER_BLOCK));
        block.resize(n);
        if (!read_at(base, job.base_offset + done, block.data(), n))
            return Failure("the installed file " + in_quotes(context.delta.central[job.record->entry].name) +
                           " has changed");
        if (!writer.write(block)) return Failure(writer.failure());
        done += n;
    }
    if (!writer.complete()) return Failure("cannot write the package");
    return {};
}

// Rebuilds one run of changed pieces of a large stored entry.
std::expected<void, std::string> patch_run(Context& context, const Job& job, RegionWriter& writer) {
    auto opened = open_base_of(context, *job.record);
    if (!opened) return std::unexpected(opened.error());
    EntrySink sink(writer, nullptr);
    if (auto patched = patch_pieces(context, *opened, job.record->base_size, job.first_piece, job.piece_count,
                                    sink, writer);
        !patched)
        return patched;
    if (sink.size() != job.out_length || !writer.complete()) return Failure("damaged patch");
    return {};
}

std::expected<void, std::string> copy_data(Context& context, const Job& job, RegionWriter& writer) {
    std::string& block = context.buffers.block;
    for (std::uint64_t done = 0; done < job.out_length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(job.out_length - done, WORKER_BLOCK));
        block.resize(n);
        if (!read_at(context.file, job.data_offset + done, block.data(), n))
            return Failure("the delta ends early");
        if (!writer.write(block)) return Failure(writer.failure());
        done += n;
    }
    if (!writer.complete()) return Failure("cannot write the package");
    return {};
}

// Runs one job with this thread's handles on the delta and the output.
std::expected<void, std::string> run_job(Job& job, Context& context, std::fstream& out, Progress& progress) {
    RegionWriter writer(out, job, progress);
    switch (job.kind) {
        case JobKind::bytes:
            if (!writer.write(job.bytes) || !writer.complete()) return Failure(writer.failure());
            return {};
        case JobKind::data:
            return copy_data(context, job, writer);
        case JobKind::entry:
            return rebuild_entry(context, *job.record, writer);
        case JobKind::slice:
            return copy_slice(context, job, writer);
        case JobKind::pieces:
            return patch_run(context, job, writer);
    }
    return Failure("unknown job");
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

// The rebuild's jobs, in the package's order: every record's range is known from the parse.
std::deque<Job> plan_jobs(const ParsedDelta& delta, std::deque<std::string>& headers) {
    std::deque<Job> jobs;
    auto bytes_job = [&](std::uint64_t at, std::string_view bytes) {
        Job& job = jobs.emplace_back();
        job.kind = JobKind::bytes;
        job.out_offset = at;
        job.out_length = bytes.size();
        job.bytes = bytes;
    };
    for (const DeltaRecord& record : delta.records) {
        if (record.tag == DELTA_BYTES) {
            bytes_job(record.out_offset, delta.bytes_of(record));
            continue;
        }
        if (record.tag == DELTA_HEADER) {
            bytes_job(record.out_offset, headers.emplace_back(delta.local_header_of(record)));
            continue;
        }
        if (record.tag == DELTA_DATA) {
            Job& job = jobs.emplace_back();
            job.kind = JobKind::data;
            job.out_offset = record.out_offset;
            job.out_length = record.length;
            job.data_offset = record.offset;
            continue;
        }
        const ZipCentralEntry& entry = delta.central[record.entry];
        const bool stored = entry.method == ZIP_METHOD_STORE;
        if (!stored || entry.packed <= SLICE_SIZE) {
            Job& job = jobs.emplace_back();
            job.kind = JobKind::entry;
            job.out_offset = record.out_offset;
            job.out_length = record.length;
            job.record = &record;
            job.patched = record.source == DELTA_FROM_PATCH;
            job.deflated = !stored;
            continue;
        }
        // A large stored file is rebuilt in parts on all threads: its copied bytes in slices, its
        // changed pieces on the one thread for patches. Its bytes are the package's own, so the
        // package's digest at the end checks them; a per-entry check would be one more serial pass.
        std::uint64_t at = record.out_offset;
        if (record.flags & DELTA_ENTRY_DERIVED_HEADER) {
            const std::string& header = headers.emplace_back(delta.local_header_of(record));
            bytes_job(at, header);
            at += header.size();
        }
        auto slices = [&](std::uint64_t base_offset, std::uint64_t length) {
            for (std::uint64_t done = 0; done < length; done += SLICE_SIZE) {
                Job& job = jobs.emplace_back();
                job.kind = JobKind::slice;
                job.out_offset = at;
                job.out_length = std::min(SLICE_SIZE, length - done);
                job.record = &record;
                job.base_offset = base_offset + done;
                at += job.out_length;
            }
        };
        if (record.source == DELTA_FROM_BASE) {
            slices(0, entry.size);
            continue;
        }
        for (std::size_t i = record.first_piece; i < record.first_piece + record.piece_count;) {
            const DeltaPiece& piece = delta.pieces[i];
            if (piece.kind == DELTA_PIECE_COPY) {
                slices(piece.base_offset, piece.length);
                ++i;
                continue;
            }
            Job& job = jobs.emplace_back();
            job.kind = JobKind::pieces;
            job.out_offset = at;
            job.record = &record;
            job.patched = true;
            job.first_piece = i;
            for (; i < record.first_piece + record.piece_count && delta.pieces[i].kind != DELTA_PIECE_COPY;
                 ++i) {
                job.out_length += delta.pieces[i].length;
                ++job.piece_count;
            }
            at += job.out_length;
        }
    }
    bytes_job(delta.header.full_size - delta.tail_length, delta.tail());
    return jobs;
}

std::expected<std::string, std::string> rebuild(const fs::path& delta_path, const fs::path& base_folder,
                                                std::string_view installed_version, const DeltaTarget& target,
                                                const fs::path& out) {
    auto header = read_delta_header(delta_path);
    if (!header) return std::unexpected(header.error());
    // The header must name exactly the signed full asset, so every bound the parse keeps is the feed's.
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

    auto parsed = parse_delta(delta_path);
    if (!parsed) return std::unexpected(parsed.error());
    const ParsedDelta& delta = *parsed;
    std::deque<std::string> headers;
    std::deque<Job> jobs = plan_jobs(delta, headers);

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
        std::unique_ptr<std::ifstream> own;
        std::unique_ptr<std::fstream> file;
        std::unique_ptr<Buffers> buffers;
        try {
            own = std::make_unique<std::ifstream>(platform::file_call_path(delta_path), std::ios::binary);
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
                        std::expected<void, std::string> ran =
                            Failure("cannot open the delta or the package");
                        if (own && *own && file && *file && buffers) {
                            Context context{delta, *own, base_folder, *buffers};
                            ran = run_job(job, context, *file, progress);
                        }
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

bool Deflater::reset() {
    return ok_ = ok_ && deflateReset(static_cast<z_stream*>(stream_)) == Z_OK;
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
