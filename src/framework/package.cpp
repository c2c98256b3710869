#include "framework/package.hpp"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "framework/ascii.hpp"
#include "framework/entry_names.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

// Large enough that hashing or writing, not libzip's call overhead, dominates on big packages.
// Per reading thread, so the check over all cores stays within the memory bound.
constexpr std::size_t READ_BLOCK = std::size_t{256} << 10;
// A record is a few dozen bytes; anything this large is not one.
constexpr std::uint64_t RECORD_LIMIT = 65536;
constexpr std::uint32_t TYPE_MASK = 0170000;
constexpr std::uint32_t TYPE_REGULAR = 0100000;
constexpr std::uint32_t TYPE_DIRECTORY = 0040000;

std::unexpected<PackageFailure> invalid(std::string reason) {
    return std::unexpected(PackageFailure{PackageFailure::Kind::invalid, std::move(reason)});
}

std::unexpected<PackageFailure> invalid_entry(std::string_view cause, std::string_view name,
                                              std::string_view detail = {}) {
    std::string reason = std::string(cause) + " " + in_quotes(name);
    if (!detail.empty()) reason += ": " + std::string(detail);
    return invalid(std::move(reason));
}

std::u16string folded(const std::filesystem::path& path) {
    return windows_name_key(platform::to_generic_utf8(path));
}

// Every file and folder the package would create, keyed as NTFS compares names (simple Unicode
// case mapping per UTF-16 unit), so two entries can never land on one path on a player's Windows,
// nor a file where a folder must be. Each key remembers the entry that claimed it first.
class PathClaims {
public:
    std::expected<void, std::string> claim(const std::filesystem::path& destination, bool directory,
                                           const std::string& name) {
        for (std::filesystem::path up = destination.parent_path(); !up.empty(); up = up.parent_path()) {
            const std::u16string key = folded(up);
            if (auto file = files_.find(key); file != files_.end())
                return std::unexpected("a file stands where its folder must be: " + in_quotes(file->second));
            if (!folders_.emplace(key, name).second) break;  // its parents are claimed already
        }
        if (destination.empty()) return {};
        const std::u16string key = folded(destination);
        if (directory) {
            if (auto file = files_.find(key); file != files_.end())
                return std::unexpected("a folder of the same name as the file " + in_quotes(file->second));
            folders_.emplace(key, name);
            return {};
        }
        if (auto folder = folders_.find(key); folder != folders_.end())
            return std::unexpected("a file of the same name as a folder of " + in_quotes(folder->second));
        auto [file, added] = files_.emplace(key, name);
        if (!added)
            return std::unexpected("named twice, also as " + in_quotes(file->second) +
                                   " (one name where case is ignored)");
        return {};
    }

private:
    std::map<std::u16string, std::string> files_;
    std::map<std::u16string, std::string> folders_;
};

std::expected<void, std::string> read_content(zip_file_t* file, const PackageEntry& entry,
                                              unsigned char* block, ContentSink& sink,
                                              std::string* record_text,
                                              const std::atomic<std::size_t>& first_failed,
                                              std::size_t position) {
    std::uint64_t total = 0;
    for (;;) {
        if (first_failed.load(std::memory_order_relaxed) < position) return std::unexpected(std::string());
        // Never more than one byte beyond the recorded size: an entry that inflates further is
        // refused after that byte, however much it would give.
        const std::uint64_t remaining = entry.size - total;
        const std::size_t want =
            remaining >= READ_BLOCK ? READ_BLOCK : static_cast<std::size_t>(remaining) + 1;
        const zip_int64_t got = zip_fread(file, block, want);
        if (got < 0) return std::unexpected(std::string("cannot read: ") + zip_file_strerror(file));
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > entry.size) return std::unexpected("longer than its recorded size");
        const std::span<const unsigned char> bytes(block, static_cast<std::size_t>(got));
        if (record_text) record_text->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (auto taken = sink.data(bytes); !taken) return taken;
    }
    if (total != entry.size) return std::unexpected("shorter than its recorded size");
    return {};
}

using Archive = platform::CHandle<zip_t, zip_discard>;

// The one way a package becomes a libzip archive. Opened here, so a file that cannot be opened stays
// apart from one that is not a ZIP. The consistency check compares every local header with its
// central-directory record, so an extractor trusting local headers and this reader can never see
// different names. It reads every local header, so the reading threads' own handles of the same
// file skip it: on a package of 6,000 small files it doubled the whole check.
// A libzip source over a file read at offsets through the platform. libzip's own stdio source seeks
// with the C library's `long` offsets on Windows, where packages past 2 GiB then cannot be read.
class FileSource {
public:
    FileSource(platform::ReadOnlyFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {
        zip_error_init(&error_);
    }
    ~FileSource() { zip_error_fini(&error_); }

    static zip_int64_t call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<FileSource*>(state)->run(data, length, command);
    }

private:
    zip_int64_t fail(int code) {
        zip_error_set(&error_, code, 0);
        return -1;
    }

    zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            position_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t left = size_ - std::min(position_, size_);
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
            auto got = file_.read_at(position_, std::span(static_cast<unsigned char*>(data), wanted));
            if (!got) return fail(ZIP_ER_READ);
            position_ += *got;
            return static_cast<zip_int64_t>(*got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL);
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = size_;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t at = zip_source_seek_compute_offset(position_, size_, data, length, &error_);
            if (at < 0) return -1;
            position_ = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    platform::ReadOnlyFile file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    zip_error_t error_;
};

std::expected<Archive, PackageFailure> open_archive(const std::filesystem::path& package,
                                                    bool check_consistency) {
    auto file = platform::open_read_only(package);
    std::expected<std::uint64_t, std::error_code> size = std::unexpected(std::error_code());
    if (file) size = platform::file_size(package);
    if (!file || !size) {
        const std::string detail = (file ? size.error() : file.error()).message();
        return std::unexpected(
            PackageFailure{PackageFailure::Kind::cannot_open, "cannot open the package: " + detail});
    }
    zip_error_t error;
    zip_error_init(&error);
    auto failed = [&error](std::string_view what) {
        std::string reason = std::string(what) + zip_error_strerror(&error);
        zip_error_fini(&error);
        return invalid(std::move(reason));
    };
    auto* state = new FileSource(std::move(*file), *size);
    zip_source_t* source = zip_source_function_create(&FileSource::call, state, &error);
    if (!source) {
        delete state;
        return failed("cannot read the package: ");
    }
    Archive archive(
        zip_open_from_source(source, ZIP_RDONLY | (check_consistency ? ZIP_CHECKCONS : 0), &error));
    if (!archive) {
        zip_source_free(source);  // also frees the state and closes the file
        return failed("not a readable ZIP archive: ");
    }
    zip_error_fini(&error);
    return archive;
}

struct Work {
    zip_uint64_t index;
    PackageEntry entry;
    std::string failure;  // written only by the thread that reads this entry
};

}  // namespace

std::expected<std::filesystem::path, std::string> package_entry_destination(std::string_view name) {
    if (name.empty()) return std::unexpected("an entry has an empty name");
    if (!entry_name_is_safe(name)) return std::unexpected("unsafe entry name " + in_quotes(name));
    std::vector<std::string_view> components;
    for (std::string_view component : entry_name_components(name)) {
        if (component == "..") {
            components.pop_back();  // a safe name never climbs above its start
            continue;
        }
        if (is_windows_hostile_component(component))
            return std::unexpected("entry name Windows cannot hold " + in_quotes(name));
        components.push_back(component);
    }
    std::filesystem::path destination;
    for (std::string_view component : components) destination /= platform::path_from_utf8(component);
    return destination;
}

std::optional<SemVer> version_from_package_name(std::string_view file_name, std::string_view app_id) {
    constexpr std::string_view SUFFIX = "-full.nupkg";
    if (file_name.size() <= app_id.size() + 1 + SUFFIX.size()) return std::nullopt;
    if (!equals_ignoring_ascii_case(file_name.substr(0, app_id.size()), app_id) ||
        file_name[app_id.size()] != '-')
        return std::nullopt;
    if (!equals_ignoring_ascii_case(file_name.substr(file_name.size() - SUFFIX.size()), SUFFIX))
        return std::nullopt;
    const std::size_t start = app_id.size() + 1;
    return parse_semver(file_name.substr(start, file_name.size() - SUFFIX.size() - start));
}

std::expected<InstallationRecord, PackageFailure> read_package(const std::filesystem::path& package,
                                                               const PackageOptions& options,
                                                               PackageVisitor& visitor) {
    // Checked first so a folder or device under the package's name counts as unopenable, and the
    // open never blocks on a FIFO.
    if (platform::file_kind(package) != platform::FileKind::regular)
        return std::unexpected(
            PackageFailure{PackageFailure::Kind::cannot_open, "the package is not a readable regular file"});
    auto archive = open_archive(package, true);
    if (!archive) return std::unexpected(std::move(archive.error()));

    // First pass, in entry order: everything but the contents. It ends at the first entry that fails.
    PathClaims claims;
    std::set<std::string> files;  // exact destinations, for the record's launcher
    std::vector<Work> work;
    std::optional<std::string> structural;
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    if (count < 0) return invalid("cannot count the archive's entries");
    auto inspect = [&](zip_uint64_t i) -> std::expected<void, PackageFailure> {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive->get(), i, ZIP_FL_ENC_STRICT, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE))
            return invalid(std::string("damaged central directory entry: ") + zip_strerror(archive->get()));
        PackageEntry entry;
        entry.name = stat.name;
        entry.size = stat.size;
        const std::string& name = entry.name;

        // libzip itself reads bzip2, lzma and others; packages hold only these two.
        if (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || stat.encryption_method != ZIP_EM_NONE)
            return invalid_entry("encrypted entry", name);
        if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
            (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
            return invalid_entry("unsupported compression method in entry", name);
        // libzip 1.7 stores a NUL inside a name as a space, so the NUL rule sees what it returns.
        auto destination = package_entry_destination(name);
        if (!destination) return invalid(destination.error());
        entry.destination = std::move(*destination);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive->get(), i, 0, &system, &attributes) != 0)
            return invalid_entry("cannot read attributes of entry", name, zip_strerror(archive->get()));
        if (entry_is_link(attributes)) return invalid_entry("symbolic link entry", name);
        entry.directory = entry_is_directory(name);
        const std::uint32_t mode = attributes >> 16;
        const std::uint32_t type = mode & TYPE_MASK;
        if (mode != 0 && type != 0 && type != (entry.directory ? TYPE_DIRECTORY : TYPE_REGULAR))
            return invalid_entry("entry of another kind than a file or folder", name);
        entry.mode = mode & 0777;
        if (!entry.directory && entry.destination.empty()) return invalid_entry("entry naming no file", name);
        if (auto claimed = claims.claim(entry.destination, entry.directory, name); !claimed)
            return invalid_entry("entry", name, claimed.error());
        if (entry.directory) {
            if (auto visited = visitor.directory(entry); !visited)
                return invalid_entry("entry", name, visited.error());
            return {};
        }
        if (entry.destination == RECORD_FILE_NAME && entry.size > RECORD_LIMIT)
            return invalid_entry("record too large", name);
        if (auto visited = visitor.file(entry); !visited)
            return invalid_entry("entry", name, visited.error());
        files.insert(platform::to_utf8(entry.destination));
        work.push_back(Work{i, std::move(entry), {}});
        return {};
    };
    for (zip_int64_t index = 0; index < count; ++index) {
        if (auto inspected = inspect(static_cast<zip_uint64_t>(index)); !inspected) {
            structural = std::move(inspected.error().reason);
            break;
        }
    }

    // Second pass: the contents, on up to `threads` threads with an archive handle each. The first
    // failure in entry order decides; an entry after a known failure is not read on.
    std::optional<std::string> record_text;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{work.size()};
    auto read_entry = [&](zip_t* own, Work& item, unsigned char* block, std::size_t position) -> bool {
        auto failed = [&](std::string_view detail) {
            if (!detail.empty())
                item.failure = "entry " + in_quotes(item.entry.name) + ": " + std::string(detail);
            return false;
        };
        platform::CHandle<zip_file_t, zip_fclose> content(zip_fopen_index(own, item.index, 0));
        if (!content) return failed(std::string("cannot open: ") + zip_strerror(own));
        auto sink = visitor.content(item.entry);
        if (!sink) return failed(sink.error());
        std::string* capture = nullptr;
        if (item.entry.destination == RECORD_FILE_NAME) {
            record_text.emplace();
            capture = &*record_text;
        }
        if (auto read =
                read_content(content.get(), item.entry, block, **sink, capture, first_failed, position);
            !read)
            return failed(read.error());
        // The CRC-32 is checked on the read that reached the end; closing reports what it found.
        if (zip_fclose(content.release()) != 0) return failed("checksum or read error at its end");
        if (auto finished = (*sink)->finish(); !finished) return failed(finished.error());
        return true;
    };
    auto worker = [&](zip_t* shared) {
        std::expected<Archive, PackageFailure> own = Archive();
        if (!shared) own = open_archive(package, false);
        zip_t* handle = shared ? shared : own ? own->get() : nullptr;
        auto block = std::make_unique_for_overwrite<unsigned char[]>(READ_BLOCK);
        for (std::size_t k; (k = next.fetch_add(1)) < work.size();) {
            if (k > first_failed.load()) continue;
            if (!handle) work[k].failure = "cannot open the package again: " + own.error().reason;
            if (handle && read_entry(handle, work[k], block.get(), k)) continue;
            if (work[k].failure.empty()) continue;  // stopped for an earlier failure
            for (std::size_t seen = first_failed.load();
                 k < seen && !first_failed.compare_exchange_weak(seen, k);) {
            }
        }
    };
    const std::size_t threads =
        std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(1, work.size()));
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker, nullptr);
        worker(archive->get());
    }
    if (const std::size_t k = first_failed.load(); k < work.size())
        return invalid(std::move(work[k].failure));
    if (structural) return invalid(std::move(*structural));

    if (!record_text) return invalid("the package holds no installation record");
    auto record = parse_installation_record(*record_text);
    if (!record) return invalid("the package's installation record is not valid: " + record.error());
    if (!options.app_id.empty() && record->id != options.app_id)
        return invalid("the package is for \"" + record->id + "\", not \"" + options.app_id + "\"");
    if (options.version && record->version != *options.version)
        return invalid("the package installs version " + record->version.to_string() + ", not " +
                       options.version->to_string());
    if (is_windows_hostile_component(record->launcher) || !files.contains(record->launcher))
        return invalid("the package holds no launcher file " + in_quotes(record->launcher));
    return std::move(*record);
}

}  // namespace zorvan::framework
