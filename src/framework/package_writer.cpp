#include "framework/package_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "framework/digest.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;

constexpr std::uint16_t FLAG_DESCRIPTOR = 1 << 3;
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
constexpr std::uint16_t METHOD_STORE = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t DOS_TIME = 0;
constexpr std::uint16_t DOS_DATE = 0x21;  // 1980-01-01
constexpr std::uint16_t VERSION = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t MADE_BY_UNIX = 3 << 8;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr std::uint64_t MAX16 = 0xFFFF;
constexpr std::uint64_t MAX32 = 0xFFFFFFFF;

// Unix file types in the high half of the external attributes, whatever the building system is.
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_REGULAR = 0100000;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;

constexpr unsigned MAX_THREADS = 16;
// Bytes the pieces taken but not yet written may hold (content read plus deflated output). With the
// deflate states of 16 workers and the rest of the release tool the process stays under ~48 MiB
// (43 MiB packing the 256 MiB bench game on 15 cores); 24 MiB deflated text only ~10% faster.
constexpr std::uint64_t IN_FLIGHT_BYTES = std::uint64_t{16} << 20;
constexpr std::uint64_t PIECE_OVERHEAD = 512;
// Pieces of at least this many bytes use buffers kept for reuse, each big enough for a whole piece
// or its deflated form: allocated afresh on every thread, they would scatter over the allocator's
// per-thread arenas and stay resident long after they were freed.
constexpr std::uint64_t POOLED_FROM = 64 << 10;
constexpr std::size_t POOL_BUFFER = PACKAGE_DEFLATE_CHUNK + PACKAGE_DEFLATE_CHUNK / 256 + 1024;

// Little-endian fields, as every ZIP number is.
class Fields {
public:
    Fields& u16(std::uint64_t value) { return put(value, 2); }
    Fields& u32(std::uint64_t value) { return put(value, 4); }
    Fields& u64(std::uint64_t value) { return put(value, 8); }
    Fields& text(std::string_view value) {
        bytes.append(value);
        return *this;
    }
    std::string bytes;

private:
    Fields& put(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
};

struct Job {
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool last = true;
};

struct Piece {
    std::vector<unsigned char> bytes;  // as written: the content read, or its deflated form
    std::uint32_t crc = 0;             // of the content read
    std::string error;
    std::uint64_t held = 0;  // in-flight bytes it still counts for
};

bool is_directory(const PackageWriteEntry& entry) {
    return entry.name.ends_with('/');
}

bool pooled(const Job& job) {
    return job.length >= POOLED_FROM;
}

std::uint64_t job_cost(const PackageWriteEntry& entry, const Job& job) {
    const bool deflated = entry.deflate && !is_directory(entry);
    if (pooled(job)) return (deflated ? 2 : 1) * std::uint64_t{POOL_BUFFER};
    // deflateBound's worst case for level 1 raw output, plus the sync flush marker.
    const std::uint64_t packed = deflated ? job.length + job.length / 1000 + 64 : 0;
    return job.length + packed + PIECE_OVERHEAD;
}

// One raw deflate stream per worker, reset for every piece: a reset stream writes what a fresh one
// would.
class Deflater {
public:
    Deflater() {
        if (deflateInit2(&stream_, PACKAGE_DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start deflate");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Empty on success, else why not.
    std::string deflate_piece(std::span<const unsigned char> input, bool last,
                              std::vector<unsigned char>& out) {
        if (deflateReset(&stream_) != Z_OK) return "deflate failed";
        out.resize(deflateBound(&stream_, static_cast<uLong>(input.size())) + 64);
        stream_.next_in = const_cast<Bytef*>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t produced = 0;
        for (;;) {
            stream_.next_out = out.data() + produced;
            stream_.avail_out = static_cast<uInt>(out.size() - produced);
            const int result = ::deflate(&stream_, flush);
            produced = out.size() - stream_.avail_out;
            if (result == Z_STREAM_ERROR) return "deflate failed";
            // A flush is complete once deflate leaves output space unused.
            if (last ? result == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out > 0) break;
            out.resize(out.size() * 2);
        }
        out.resize(produced);
        return {};
    }

private:
    z_stream stream_{};
};

// The state the workers and the writing thread share, all under `mutex`.
struct Shared {
    std::mutex mutex;
    std::condition_variable room;      // workers wait for the in-flight budget
    std::condition_variable finished;  // the writing thread waits for its next piece
    std::size_t next_job = 0;
    std::uint64_t in_flight = 0;
    std::size_t failed_at = std::numeric_limits<std::size_t>::max();
    bool ending = false;
    std::vector<std::unique_ptr<Piece>> pieces;
    std::vector<std::vector<unsigned char>> spare;  // pool buffers, at most what the budget lets live

    std::vector<unsigned char> take_buffer() {
        {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                std::vector<unsigned char> buffer = std::move(spare.back());
                spare.pop_back();
                return buffer;
            }
        }
        std::vector<unsigned char> buffer;
        buffer.reserve(POOL_BUFFER);
        return buffer;
    }
    // Gives back a buffer and the budget `bytes` it counted for. One waiting worker is woken: waking
    // all of them for every piece had them fight the writing thread for the mutex; a worker that
    // takes a job wakes the next when there is room for more.
    void give_back(std::vector<unsigned char>&& buffer, std::uint64_t bytes) noexcept {
        {
            std::lock_guard lock(mutex);
            in_flight -= bytes;
            if (buffer.capacity() == POOL_BUFFER) {
                buffer.clear();
                try {
                    spare.push_back(std::move(buffer));
                } catch (...) {
                    // Only the buffer's reuse is lost.
                }
            }
        }
        room.notify_one();
    }
};

void make_piece(Shared& shared, const PackageWriteEntry& entry, const Job& job, Deflater*& deflater,
                std::unique_ptr<Deflater>& owned, Piece& piece) {
    std::vector<unsigned char> input = pooled(job) ? shared.take_buffer() : std::vector<unsigned char>();
    input.resize(static_cast<std::size_t>(job.length));
    if (job.length > 0) {
        if (!entry.content) {
            piece.error = "cannot read " + entry.name + ": no content";
            return;
        }
        auto read = entry.content->read(job.offset, input);
        if (!read) {
            piece.error = "cannot read " + entry.name + ": " + read.error();
            return;
        }
        piece.crc = static_cast<std::uint32_t>(crc32(0, input.data(), static_cast<uInt>(input.size())));
    }
    if (is_directory(entry)) return;
    if (!entry.deflate) {
        piece.bytes = std::move(input);
        return;
    }
    if (!deflater) {
        owned = std::make_unique<Deflater>();
        deflater = owned.get();
    }
    if (pooled(job)) piece.bytes = shared.take_buffer();
    std::string error = deflater->deflate_piece(input, job.last, piece.bytes);
    if (!error.empty()) piece.error = "cannot deflate " + entry.name + ": " + error;
    if (pooled(job)) {
        shared.give_back(std::move(input), POOL_BUFFER);
        piece.held -= POOL_BUFFER;
        // Deflated text is a fraction of its piece: held at its own size, it leaves the budget to more
        // pieces ahead, so deflating goes on while the writing thread is busy with stored entries.
        if (piece.error.empty() && piece.bytes.size() < POOL_BUFFER / 2) {
            std::vector<unsigned char> exact(piece.bytes.begin(), piece.bytes.end());
            shared.give_back(std::move(piece.bytes), POOL_BUFFER - exact.size());
            piece.held = exact.size();
            piece.bytes = std::move(exact);
        }
    }
}

void work(Shared& shared, const std::vector<PackageWriteEntry>& entries, const std::vector<Job>& jobs) {
    std::unique_ptr<Deflater> owned;
    Deflater* deflater = nullptr;
    for (;;) {
        std::size_t index;
        std::uint64_t cost;
        bool more = false;
        {
            std::unique_lock lock(shared.mutex);
            const auto ready = [&] {
                if (shared.ending || shared.next_job >= jobs.size() || shared.next_job > shared.failed_at)
                    return true;
                const Job& job = jobs[shared.next_job];
                return shared.in_flight == 0 ||
                       shared.in_flight + job_cost(entries[job.entry], job) <= IN_FLIGHT_BYTES;
            };
            shared.room.wait(lock, ready);
            if (shared.ending || shared.next_job >= jobs.size() || shared.next_job > shared.failed_at) return;
            index = shared.next_job++;
            cost = job_cost(entries[jobs[index].entry], jobs[index]);
            shared.in_flight += cost;
            more = ready();
        }
        if (more) shared.room.notify_one();
        auto piece = std::make_unique<Piece>();
        piece->held = cost;
        try {
            make_piece(shared, entries[jobs[index].entry], jobs[index], deflater, owned, *piece);
        } catch (const std::bad_alloc&) {
            piece->bytes = {};
            piece->error = "out of memory while packing " + entries[jobs[index].entry].name;
        } catch (const std::exception& failure) {
            piece->error = "cannot pack " + entries[jobs[index].entry].name + ": " + failure.what();
        } catch (...) {
            piece->error = "cannot pack " + entries[jobs[index].entry].name;
        }
        const bool failed = !piece->error.empty();
        {
            std::lock_guard lock(shared.mutex);
            if (failed) shared.failed_at = std::min(shared.failed_at, index);
            shared.pieces[index] = std::move(piece);
        }
        shared.finished.notify_all();
        if (failed) shared.room.notify_all();
    }
}

// Ends and joins every worker whichever way the write ends.
class Workers {
public:
    explicit Workers(Shared& shared) : shared_(shared) {}
    ~Workers() {
        {
            std::lock_guard lock(shared_.mutex);
            shared_.ending = true;
        }
        shared_.room.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    template <class F>
    void start(F&& body) {
        threads_.emplace_back(std::forward<F>(body));
    }

private:
    Shared& shared_;
    std::vector<std::thread> threads_;
};

struct Failure {
    std::string why;
};

// The output file, every byte counted, bounded and hashed on the way. A thread of its own writes to
// disk; pieces go to it as they are, never copied, and give their buffers and budget back once
// written, so the writing thread only hashes and the disk thread has many pieces queued, not one,
// to ride out a slow write. Small writes are gathered first so each hand-over carries enough bytes.
class Output {
public:
    Output(const std::filesystem::path& path, std::uint64_t max_bytes, bool sha1, Shared& shared)
        : path_(path), max_bytes_(max_bytes), shared_(shared) {
        if (sha1) sha1_.emplace(DigestKind::sha1);
        file_.reset(platform::open_file(path, "wb"));
        if (!file_)
            throw Failure{"cannot create " + platform::to_utf8(path) + ": " +
                          std::generic_category().message(errno)};
        std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 18);
        gathered_.reserve(GATHER);
        disk_ = std::thread([this] { run(); });
    }
    ~Output() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = true;
        }
        changed_.notify_all();
        if (disk_.joinable()) disk_.join();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(std::span<const unsigned char> bytes) {
        if (bytes.empty()) return;
        account(bytes);
        gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
        if (gathered_.size() >= GATHER) hand_over_gathered();
    }
    void write(std::string_view bytes) {
        write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }
    // A worker's piece: `held` is the budget it counts for until it is on disk.
    void write_piece(std::vector<unsigned char>&& bytes, std::uint64_t held) {
        if (bytes.size() < HAND_OVER_FROM) {
            write(std::span<const unsigned char>(bytes));
            shared_.give_back(std::move(bytes), held);
            return;
        }
        account(bytes);
        if (!gathered_.empty()) hand_over_gathered();
        hand_over({std::move(bytes), held, true});
    }

    std::uint64_t size() const { return size_; }

    PackageWriteResult finish() {
        if (!gathered_.empty()) hand_over_gathered();
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        disk_.join();
        if (failed_) throw Failure{write_failure()};
        std::FILE* file = file_.release();
        if (std::fclose(file) != 0)
            throw Failure{"cannot write " + platform::to_utf8(path_) + ": " +
                          std::generic_category().message(errno)};
        auto sha256 = sha256_.finish_hex();
        if (!sha256) throw Failure{"SHA-256 failed"};
        PackageWriteResult result{size_, *sha256, {}};
        if (sha1_) {
            auto sha1 = sha1_->finish_hex();
            if (!sha1) throw Failure{"SHA-1 failed"};
            result.sha1 = *sha1;
        }
        return result;
    }

private:
    static constexpr std::size_t GATHER = 1 << 18;
    static constexpr std::size_t HAND_OVER_FROM = 64 << 10;
    // Gathered bytes queued for the disk at most; pieces are bounded by the workers' budget.
    static constexpr std::size_t GATHERED_QUEUED = 4 * GATHER;

    struct Chunk {
        std::vector<unsigned char> bytes;
        std::uint64_t held = 0;
        bool piece = false;  // a worker's buffer, else gathered bytes
    };

    void account(std::span<const unsigned char> bytes) {
        if (max_bytes_ != 0 && (bytes.size() > max_bytes_ || size_ > max_bytes_ - bytes.size()))
            throw Failure{"the package would grow past " + std::to_string(max_bytes_) + " bytes"};
        if (failed_) throw Failure{write_failure()};
        sha256_.update(bytes);
        size_ += bytes.size();
    }

    void hand_over_gathered() {
        std::vector<unsigned char> next;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return gathered_queued_ < GATHERED_QUEUED; });
            gathered_queued_ += gathered_.size();
            if (!spare_.empty()) {
                next = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (next.capacity() < GATHER) next.reserve(GATHER);
        std::swap(next, gathered_);
        hand_over({std::move(next), 0, false});
    }

    void hand_over(Chunk&& chunk) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(chunk));
        }
        changed_.notify_one();
    }

    void run() {
        for (;;) {
            Chunk chunk;
            bool write = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
                write = !abandoned_ && !failed_;
            }
            // Once failed, the queue is still emptied so budgets and the writing thread are freed.
            if (write) {
                if (sha1_) sha1_->update(chunk.bytes);
                if (std::fwrite(chunk.bytes.data(), 1, chunk.bytes.size(), file_.get()) != chunk.bytes.size()) {
                    write_errno_ = errno;
                    failed_ = true;
                }
            }
            if (chunk.piece) {
                shared_.give_back(std::move(chunk.bytes), chunk.held);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                gathered_queued_ -= chunk.bytes.size();
                chunk.bytes.clear();
                try {
                    if (spare_.size() < 2) spare_.push_back(std::move(chunk.bytes));
                } catch (...) {
                    // Only the buffer's reuse is lost.
                }
            }
            room_.notify_one();
        }
    }

    std::string write_failure() const {
        return "cannot write " + platform::to_utf8(path_) + ": " + std::generic_category().message(write_errno_);
    }

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    Shared& shared_;
    platform::CHandle<std::FILE, std::fclose> file_;
    Digest sha256_;                // the writing thread's
    std::optional<Digest> sha1_;   // the disk thread's, which sees the same bytes in the same order
    std::uint64_t size_ = 0;
    std::vector<unsigned char> gathered_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the disk thread waits for chunks
    std::condition_variable room_;     // the writing thread waits for gathered bytes to drain
    std::deque<Chunk> queue_;
    std::vector<std::vector<unsigned char>> spare_;
    std::size_t gathered_queued_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
    std::atomic<bool> failed_{false};
    int write_errno_ = 0;  // set before failed_, read after it
    std::thread disk_;     // last: started once everything it uses exists
};

struct Written {
    std::uint64_t offset = 0;  // of the local header
    std::uint64_t packed = 0;
    std::uint32_t crc = 0;
};

std::string central_record(const PackageWriteEntry& entry, const Written& written) {
    const bool directory = is_directory(entry);
    const bool size64 = entry.size >= MAX32, packed64 = written.packed >= MAX32,
               offset64 = written.offset >= MAX32;
    Fields extra;
    if (size64 || packed64 || offset64) {
        extra.u16(ZIP64_EXTRA_ID).u16(8 * (size64 + packed64 + offset64));
        if (size64) extra.u64(entry.size);
        if (packed64) extra.u64(written.packed);
        if (offset64) extra.u64(written.offset);
    }
    const std::uint16_t version = extra.bytes.empty() ? VERSION : VERSION_ZIP64;
    const std::uint32_t attributes =
        ((((directory ? UNIX_DIRECTORY : UNIX_REGULAR) | (entry.mode & 07777)) << 16) |
         (directory ? DOS_DIRECTORY : 0));
    Fields record;
    record.u32(CENTRAL_SIGNATURE)
        .u16(MADE_BY_UNIX | version)
        .u16(version)
        .u16(directory ? FLAG_UTF8 : FLAG_UTF8 | FLAG_DESCRIPTOR)
        .u16(entry.deflate && !directory ? METHOD_DEFLATE : METHOD_STORE)
        .u16(DOS_TIME)
        .u16(DOS_DATE)
        .u32(written.crc)
        .u32(std::min(written.packed, MAX32))
        .u32(std::min(entry.size, MAX32))
        .u16(entry.name.size())
        .u16(extra.bytes.size())
        .u16(0)  // comment
        .u16(0)  // disk
        .u16(0)  // internal attributes
        .u32(attributes)
        .u32(std::min(written.offset, MAX32))
        .text(entry.name)
        .text(extra.bytes);
    return std::move(record.bytes);
}

PackageWriteResult write_all(const std::filesystem::path& out, const std::vector<PackageWriteEntry>& entries,
                             const PackageWriteOptions& options) {
    std::uint64_t total = 0;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageWriteEntry& entry = entries[i];
        if (entry.name.empty() || entry.name.size() > MAX16)
            throw Failure{"an entry name must have 1 to 65535 bytes: " + entry.name.substr(0, 80)};
        if (is_directory(entry)) {
            if (entry.size != 0) throw Failure{"directory entry " + entry.name + " has content"};
            jobs.push_back({i, 0, 0, true});
            continue;
        }
        total += entry.size;
        for (std::uint64_t at = 0;;) {
            const std::uint64_t length = std::min(PACKAGE_DEFLATE_CHUNK, entry.size - at);
            jobs.push_back({i, at, length, at + length == entry.size});
            at += length;
            if (at == entry.size) break;
        }
    }

    Shared shared;
    shared.pieces.resize(jobs.size());
    Output output(out, options.max_bytes, options.sha1, shared);
    unsigned threads = options.threads ? options.threads : platform::usable_cores();
    threads = static_cast<unsigned>(
        std::clamp<std::size_t>(std::min<std::size_t>(threads, jobs.size()), 1, MAX_THREADS));
    Workers workers(shared);
    for (unsigned i = 0; i < threads; ++i) workers.start([&] { work(shared, entries, jobs); });

    std::vector<Written> written(entries.size());
    std::uint64_t done = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageWriteEntry& entry = entries[i];
        const bool directory = is_directory(entry);
        const bool zip64 = !directory && entry.size >= MAX32;
        Fields extra;
        if (zip64) extra.u16(ZIP64_EXTRA_ID).u16(16).u64(0).u64(0);
        Fields local;
        local.u32(LOCAL_SIGNATURE)
            .u16(zip64 ? VERSION_ZIP64 : VERSION)
            .u16(directory ? FLAG_UTF8 : FLAG_UTF8 | FLAG_DESCRIPTOR)
            .u16(entry.deflate && !directory ? METHOD_DEFLATE : METHOD_STORE)
            .u16(DOS_TIME)
            .u16(DOS_DATE)
            .u32(0)
            .u32(0)
            .u32(0)
            .u16(entry.name.size())
            .u16(extra.bytes.size())
            .text(entry.name)
            .text(extra.bytes);
        written[i].offset = output.size();
        output.write(local.bytes);
        for (; next < jobs.size() && jobs[next].entry == i; ++next) {
            if (options.stop && options.stop()) throw Failure{"the write was stopped"};
            std::unique_ptr<Piece> piece;
            {
                std::unique_lock lock(shared.mutex);
                shared.finished.wait(lock, [&] { return shared.pieces[next] != nullptr; });
                piece = std::move(shared.pieces[next]);
            }
            if (!piece->error.empty()) throw Failure{piece->error};
            const Job& job = jobs[next];
            written[i].crc = static_cast<std::uint32_t>(
                crc32_combine(written[i].crc, piece->crc, static_cast<z_off_t>(job.length)));
            written[i].packed += piece->bytes.size();
            output.write_piece(std::move(piece->bytes), piece->held);
            piece.reset();
            done += job.length;
            if (options.progress && !directory) options.progress(done, total);
        }
        if (directory) continue;
        if (!zip64 && written[i].packed >= MAX32)
            throw Failure{entry.name + " deflates to 4 GiB or more from less; store it instead"};
        Fields descriptor;
        descriptor.u32(DESCRIPTOR_SIGNATURE).u32(written[i].crc);
        if (zip64)
            descriptor.u64(written[i].packed).u64(entry.size);
        else
            descriptor.u32(written[i].packed).u32(entry.size);
        output.write(descriptor.bytes);
    }

    const std::uint64_t directory_offset = output.size();
    std::string block;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        block += central_record(entries[i], written[i]);
        if (block.size() >= (1 << 20)) {
            output.write(block);
            block.clear();
        }
    }
    output.write(block);
    const std::uint64_t directory_size = output.size() - directory_offset;
    const std::uint64_t count = entries.size();
    // The values 0xFFFF and 0xFFFFFFFF themselves tell readers to look for the ZIP64 records.
    if (count >= MAX16 || directory_offset >= MAX32 || directory_size >= MAX32) {
        const std::uint64_t end64_offset = output.size();
        Fields end64;
        end64.u32(ZIP64_END_SIGNATURE)
            .u64(44)  // the record's size after this field
            .u16(MADE_BY_UNIX | VERSION_ZIP64)
            .u16(VERSION_ZIP64)
            .u32(0)
            .u32(0)
            .u64(count)
            .u64(count)
            .u64(directory_size)
            .u64(directory_offset);
        end64.u32(ZIP64_LOCATOR_SIGNATURE).u32(0).u64(end64_offset).u32(1);
        output.write(end64.bytes);
    }
    Fields end;
    end.u32(END_SIGNATURE)
        .u16(0)
        .u16(0)
        .u16(std::min(count, MAX16))
        .u16(std::min(count, MAX16))
        .u32(std::min(directory_size, MAX32))
        .u32(std::min(directory_offset, MAX32))
        .u16(0);
    output.write(end.bytes);
    return output.finish();
}

class FileContent final : public PackageContent {
public:
    explicit FileContent(std::filesystem::path file) : file_(std::move(file)) {}

    std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) override {
        std::shared_ptr<platform::ReadOnlyFile> open;
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                auto size = platform::file_size(file_);
                if (!size) return std::unexpected(size.error().message());
                auto opened = platform::open_read_only(file_);
                if (!opened) return std::unexpected(opened.error().message());
                open_ = std::make_shared<platform::ReadOnlyFile>(std::move(*opened));
                size_ = *size;
                delivered_ = 0;
            }
            open = open_;
        }
        auto got = open->read_at(offset, out);
        if (!got) return std::unexpected(got.error().message());
        if (*got != out.size())
            return std::unexpected("the file ends at " + std::to_string(offset + *got) + " bytes, before " +
                                   std::to_string(offset + out.size()));
        // Once every byte has been read the file is closed, so a package of many files never holds
        // more of them open than there are pieces in flight.
        std::lock_guard lock(mutex_);
        delivered_ += out.size();
        if (delivered_ >= size_ && open_ == open) open_.reset();
        return {};
    }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::shared_ptr<platform::ReadOnlyFile> open_;
    std::uint64_t size_ = 0;
    std::uint64_t delivered_ = 0;
};

class MemoryContent final : public PackageContent {
public:
    explicit MemoryContent(std::string bytes) : bytes_(std::move(bytes)) {}

    std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) override {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
            return std::unexpected("the content has only " + std::to_string(bytes_.size()) + " bytes");
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return {};
    }

private:
    std::string bytes_;
};

}  // namespace

std::expected<PackageWriteResult, std::string> write_package(const std::filesystem::path& out,
                                                             const std::vector<PackageWriteEntry>& entries,
                                                             const PackageWriteOptions& options) {
    try {
        return write_all(out, entries, options);
    } catch (const Failure& failure) {
        return std::unexpected(failure.why);
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory while writing " + platform::to_utf8(out));
    } catch (const std::exception& failure) {
        return std::unexpected("cannot write " + platform::to_utf8(out) + ": " + failure.what());
    }
}

std::shared_ptr<PackageContent> file_content(const std::filesystem::path& file) {
    return std::make_shared<FileContent>(file);
}

std::shared_ptr<PackageContent> memory_content(std::string bytes) {
    return std::make_shared<MemoryContent>(std::move(bytes));
}

}  // namespace zorvan::framework
