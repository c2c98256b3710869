// Delta packages: the rebuild of a full package from the installed files and a parsed delta. The
// delta describes the package's entries and where their content comes from; the one package writer
// lays them out, so nothing of the layout travels.
#include "framework/delta.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "framework/ascii.hpp"
#include "framework/entry_names.hpp"
#include "framework/hex.hpp"
#include "framework/package.hpp"
#include "framework/package_writer.hpp"
#include "framework/semver.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// Frames decoded at once: each holds its prefix, its frame and its output (about 7 MiB at most), so
// the rebuild's memory stays bounded whatever the writer's thread count.
constexpr std::size_t DECODE_SLOTS = 2;

// Base files of the game folder, found only as regular files: every step below the folder is a
// folder and the last a regular file, none of them a link (nor a device, pipe or socket). Folders
// already found are not asked again: thousands of files share a few folders.
class BaseFinder {
public:
    explicit BaseFinder(const fs::path& folder) : folder_(folder) {}
    std::expected<fs::path, std::string> find(const std::string& name) {
        auto relative = delta_base_relative_path(name);
        if (!relative) return std::unexpected(relative.error());
        fs::path at = folder_;
        for (auto step = relative->begin(); step != relative->end(); ++step) {
            at /= *step;
            const bool last = std::next(step) == relative->end();
            if (!last && folders_.contains(at)) continue;
            const platform::EntryKind kind = platform::entry_kind(at);
            if (kind == platform::EntryKind::missing)
                return Failure("the installed file " + in_quotes(name) + " is missing");
            if (kind != (last ? platform::EntryKind::regular : platform::EntryKind::directory))
                return Failure("the installed file " + in_quotes(name) +
                               " is not a regular file in the game folder");
            if (!last) folders_.insert(at);
        }
        return at;
    }

private:
    const fs::path& folder_;
    std::set<fs::path> folders_;
};

// Positional reads of one file, each on its own stream: several threads read one file at once, and
// thousands of entries hold no handles between reads.
class FileBytes {
public:
    FileBytes(fs::path path, std::string name, std::uint64_t size)
        : path_(std::move(path)), name_(std::move(name)), size_(size) {}
    const std::string& name() const { return name_; }
    std::expected<void, std::string> read(std::uint64_t offset, char* out, std::size_t n) const {
        std::ifstream in(platform::file_call_path(path_), std::ios::binary);
        if (!in) return Failure("cannot read " + in_quotes(name_));
        in.seekg(0, std::ios::end);
        const auto end = in.tellg();
        // A file whose size moved since it was found is no longer the one the delta was checked against.
        if (end < 0 || static_cast<std::uint64_t>(end) != size_ || offset > size_ || n > size_ - offset)
            return Failure(in_quotes(name_) + " changed while being read");
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out, static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n) return Failure(in_quotes(name_) + " changed while being read");
        return {};
    }

private:
    fs::path path_;
    std::string name_;
    std::uint64_t size_;
};

// Whatever a read throws is a failure with its reason, never an exception on a writer's thread.
template <typename Read>
std::expected<void, std::string> guarded(Read&& read) noexcept {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return Failure("out of memory while rebuilding");
    } catch (const std::exception& error) {
        try {
            return Failure(std::string("the rebuild stopped: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return Failure("the rebuild stopped");
}

class WholeFile : public PackageContent {
public:
    explicit WholeFile(FileBytes file) : file_(std::move(file)) {}
    std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) override {
        return guarded([&] { return file_.read(offset, reinterpret_cast<char*>(out.data()), out.size()); });
    }

private:
    FileBytes file_;
};

// Decoding slots, waited for on a mutex (not std::atomic::wait, which has no futex on Windows).
class Slots {
public:
    explicit Slots(std::size_t count) : free_(count) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;
};

// A patched or new entry: its pieces, read where the writer asks. A ZSTD piece lies inside one chunk
// of the content and the writer's ranges never cross one, so a read decodes whole frames.
class Pieces : public PackageContent {
public:
    Pieces(const ParsedDelta& delta, const DeltaEntry& entry, std::optional<FileBytes> base, FileBytes delta_file,
           Slots& slots)
        : pieces_(delta.pieces.data() + entry.first_piece, entry.piece_count),
          base_(std::move(base)),
          delta_(std::move(delta_file)),
          slots_(slots) {}

    std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) override {
        return guarded([&] { return read_pieces(offset, out); });
    }

private:
    std::expected<void, std::string> read_pieces(std::uint64_t offset, std::span<unsigned char> out) {
        auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset, [](std::uint64_t at, const DeltaPiece& p) {
            return at < p.content_offset + p.length;
        });
        for (std::size_t done = 0; done < out.size(); ++piece) {
            if (piece == pieces_.end()) return Failure("a read past the entry's pieces");
            const std::uint64_t at = offset + done, skip = at - piece->content_offset;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece->length - skip, out.size() - done));
            char* into = reinterpret_cast<char*>(out.data() + done);
            std::expected<void, std::string> made;
            if (piece->kind == DELTA_PIECE_COPY)
                made = base_->read(piece->base_offset + skip, into, n);
            else if (piece->kind == DELTA_PIECE_RAW)
                made = delta_.read(piece->data_offset + skip, into, n);
            else
                made = decode(*piece, skip, into, n);
            if (!made) return made;
            done += n;
        }
        return {};
    }

    std::expected<void, std::string> decode(const DeltaPiece& piece, std::uint64_t skip, char* into, std::size_t n) {
        slots_.acquire();
        struct Release {
            Slots& slots;
            ~Release() { slots.release(); }
        } release{slots_};
        std::string prefix(static_cast<std::size_t>(piece.prefix_length), '\0');
        if (!prefix.empty())
            if (auto read = base_->read(piece.base_offset, prefix.data(), prefix.size()); !read) return read;
        std::string frame(static_cast<std::size_t>(piece.data_length), '\0');
        if (auto read = delta_.read(piece.data_offset, frame.data(), frame.size()); !read) return read;
        std::string made(static_cast<std::size_t>(piece.length), '\0');
        platform::CHandle<ZSTD_DCtx, ZSTD_freeDCtx> zstd(ZSTD_createDCtx());
        if (!zstd || ZSTD_isError(ZSTD_DCtx_setParameter(zstd.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG)))
            return Failure("cannot start zstd");
        if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(zstd.get(), prefix.data(), prefix.size())))
            return Failure("cannot start zstd");
        const std::size_t got = ZSTD_decompressDCtx(zstd.get(), made.data(), made.size(), frame.data(), frame.size());
        if (ZSTD_isError(got) || got != made.size()) return Failure("a patch frame of " + in_quotes(delta_.name()) + " does not decode");
        std::memcpy(into, made.data() + skip, n);
        return {};
    }

    std::span<const DeltaPiece> pieces_;
    std::optional<FileBytes> base_;
    FileBytes delta_;  // read from the delta file; named after the entry for messages
    Slots& slots_;
};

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
    // The writer's bound is the package's size, and no bound at all when that is 0.
    if (target.size == 0) return Failure("the full package has no bytes");
    std::array<unsigned char, 32> target_sha256{};
    if (!from_hex(target.sha256, target_sha256) || target_sha256 != header->full_sha256)
        return Failure("the delta makes another package than the full one (SHA-256)");

    auto parsed = parse_delta(delta_path);
    if (!parsed) return std::unexpected(parsed.error());
    const ParsedDelta& delta = *parsed;

    // Every base file is found, and the whole work known, before the first byte is written; the
    // files are looked up on several threads, each entry's result kept in its place.
    struct Found {
        std::expected<fs::path, std::string> path = Failure("the installed files could not all be looked up");
        std::uint64_t size = 0;
    };
    std::vector<Found> found(delta.entries.size());
    {
        std::atomic<std::size_t> next{0};
        auto look_up = [&]() noexcept {
            try {
                BaseFinder finder(base_folder);
                for (std::size_t i; (i = next.fetch_add(64)) < found.size();)
                    for (std::size_t j = i; j < std::min(i + 64, found.size()); ++j) {
                        const DeltaEntry& entry = delta.entries[j];
                        if (entry.directory() || entry.source == DELTA_NEW) continue;
                        found[j].path = finder.find(entry.base());
                        if (!found[j].path) continue;
                        auto size = platform::file_size(*found[j].path);
                        if (size)
                            found[j].size = *size;
                        else
                            found[j].path = Failure("the installed file " + in_quotes(entry.base()) + " cannot be read");
                    }
            } catch (...) {
                // Entries this thread did not reach keep their refusal.
                next.store(found.size());
            }
        };
        std::vector<std::jthread> threads;
        const std::size_t count = std::min<std::size_t>(platform::usable_cores(), 8);
        for (std::size_t t = 1; t < count && t * 256 < found.size(); ++t) threads.emplace_back(look_up);
        look_up();
    }
    Slots slots(DECODE_SLOTS);
    const std::uint64_t work_limit = delta_work_limit(target.size);
    const std::uint64_t delta_size = platform::file_size(delta_path).value_or(0);
    std::uint64_t work = delta.work;
    std::vector<PackageWriteEntry> entries;
    entries.reserve(delta.entries.size());
    for (std::size_t i = 0; i < delta.entries.size(); ++i) {
        const DeltaEntry& entry = delta.entries[i];
        PackageWriteEntry& made = entries.emplace_back();
        made.name = entry.name;
        made.mode = entry.mode;
        made.deflate = entry.deflate;
        if (entry.directory()) continue;
        std::optional<FileBytes> base;
        if (entry.source != DELTA_NEW) {
            auto& path = found[i].path;
            if (!path) return std::unexpected(path.error());
            const std::uint64_t size = found[i].size;
            if (entry.source == DELTA_PATCH && size != entry.base_size)
                return Failure("the installed file " + in_quotes(entry.base()) + " differs from the delta's base");
            base.emplace(std::move(*path), entry.base(), size);
            if (entry.source != DELTA_PATCH) {
                if (size > work_limit - work)
                    return Failure("the delta asks for more work than " + std::to_string(work_limit) +
                                   " bytes of installed content");
                work += size;
                made.size = size;
                made.content = std::make_shared<WholeFile>(std::move(*base));
                continue;
            }
        }
        made.size = entry.size;
        made.content = std::make_shared<Pieces>(delta, entry, std::move(base), FileBytes(delta_path, entry.name, delta_size), slots);
    }

    PackageWriteOptions options;
    options.max_bytes = target.size;
    auto written = write_package(out, entries, options);
    if (!written) return std::unexpected(written.error());
    if (written->size != target.size || !equals_ignoring_ascii_case(written->sha256, target.sha256))
        return Failure("the rebuilt package differs from the release");
    return written->sha256;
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

std::shared_ptr<PackageContent> installed_file_content(const fs::path& file, std::string name, std::uint64_t size) {
    return std::make_shared<WholeFile>(FileBytes(file, std::move(name), size));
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

}  // namespace zorvan::framework
