#include "tools/archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>

#include "framework/delta.hpp"
#include "framework/digest.hpp"
#include "framework/manager.hpp"
#include "platform/platform.hpp"
#include "tools/progress.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

// Unix file types in the high half of the external attributes, whatever the building system is.
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_REGULAR = 0100000;

// 1980-01-01 00:00 local time, the first instant a ZIP timestamp can hold; libzip converts back
// through local time, so the stored bytes are the same in every time zone.
std::time_t fixed_timestamp() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string zip_message(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

// Game data is often compressed already, and deflating it again only costs time and a few bytes.
// Sixteen 64 KiB samples spread over the whole file decide (the whole file when it is at most 1 MiB):
// deflate only when it saves at least 3% there, so a file that starts with a compressible header and
// goes on with packed data is stored.
bool deflate_helps(const ArchiveEntry& entry) {
    constexpr std::uint64_t SAMPLE = 64 << 10;
    constexpr std::uint64_t SAMPLES = 16;
    std::string sample;
    auto take = [&](auto&& read, std::uint64_t size) {
        if (size <= SAMPLE * SAMPLES) return read(0, size);
        // The middle of each sixteenth, so a header at the start weighs no more than its share.
        for (std::uint64_t i = 0; i < SAMPLES; ++i)
            read(std::min(size - SAMPLE, size / SAMPLES * i + size / SAMPLES / 2), SAMPLE);
    };
    if (entry.source.empty()) {
        take([&](std::uint64_t at, std::uint64_t n) { sample.append(entry.content.substr(at, n)); },
             entry.content.size());
    } else {
        std::ifstream in(entry.source, std::ios::binary);
        std::error_code error;
        const std::uint64_t size = std::filesystem::file_size(entry.source, error);
        if (error || !in) return true;
        take(
            [&](std::uint64_t at, std::uint64_t n) {
                const std::size_t from = sample.size();
                sample.resize(from + n);
                in.clear();
                in.seekg(static_cast<std::streamoff>(at));
                in.read(sample.data() + from, static_cast<std::streamsize>(n));
                sample.resize(from + static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
            },
            size);
    }
    if (sample.empty()) return false;
    uLongf packed = compressBound(static_cast<uLong>(sample.size()));
    std::vector<Bytef> buffer(packed);
    if (compress2(buffer.data(), &packed, reinterpret_cast<const Bytef*>(sample.data()),
                  static_cast<uLong>(sample.size()), framework::PACKAGE_DEFLATE_LEVEL) != Z_OK)
        return true;
    return packed * 100 < sample.size() * 97;
}

}  // namespace

namespace {

// Depth first through the platform's walk, which never follows a link; links and special files are
// refused, so a package holds only what the folder really holds.
void collect_below(const std::filesystem::path& folder, const std::filesystem::path& relative,
                   const std::string& prefix, const std::string& skip, std::vector<ArchiveEntry>& entries) {
    namespace fs = std::filesystem;
    const fs::path here = relative.empty() ? folder : folder / relative;
    auto names = platform::list_folder(here);
    if (!names) io_error("cannot read " + platform::to_utf8(here) + ": " + names.error().message());
    for (const fs::path& child : *names) {
        const fs::path path = here / child;
        const fs::path below = relative.empty() ? child : relative / child;
        const std::string text = platform::to_generic_utf8(below);
        const platform::EntryKind kind = platform::entry_kind(path);
        if (kind == platform::EntryKind::link) rejected("symbolic link in the game folder: " + text);
        if (kind == platform::EntryKind::directory) {
            collect_below(folder, below, prefix, skip, entries);
            continue;
        }
        if (kind != platform::EntryKind::regular) rejected("special file in the game folder: " + text);
        // A backslash separates folders for Windows readers, so such a name would change meaning.
        if (text.find('\\') != std::string::npos) rejected("backslash in a file name: " + text);
        if (text == skip) continue;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error) io_error("cannot read " + platform::to_utf8(path) + ": " + error.message());
        ArchiveEntry entry;
        entry.name = prefix + text;
        entry.source = path;
        entry.mode = static_cast<std::uint32_t>(status.permissions()) & 0777;
        entries.push_back(std::move(entry));
    }
}

}  // namespace

std::vector<ArchiveEntry> collect_folder(const std::filesystem::path& folder, const std::string& prefix,
                                         const std::string& skip) {
    std::vector<ArchiveEntry> entries;
    collect_below(folder, {}, prefix, skip, entries);
    return entries;
}

void write_archive(const std::filesystem::path& out, std::vector<ArchiveEntry> entries, Progress* progress) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].name == entries[i - 1].name) rejected("two entries named " + entries[i].name);

    int code = 0;
    zip_t* archive = zip_open(platform::to_utf8(out).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        io_error("cannot create " + platform::to_utf8(out) + ": " + message);
    }
    auto fail = [&](const std::string& what) {
        std::string message = what + ": " + zip_message(archive);
        zip_discard(archive);
        io_error(message);
    };
    const std::time_t timestamp = fixed_timestamp();
    for (const ArchiveEntry& entry : entries) {
        zip_int64_t index;
        std::uint32_t type_bits;
        if (entry.is_directory()) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
            if (index < 0) fail("cannot add " + entry.name);
            type_bits = UNIX_DIRECTORY;
        } else {
            zip_source_t* source =
                entry.source.empty()
                    ? zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0)
                    : zip_source_file(archive, platform::to_utf8(entry.source).c_str(), 0, 0);
            if (!source)
                fail("cannot read " + (entry.source.empty() ? entry.name : platform::to_utf8(entry.source)));
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                fail("cannot add " + entry.name);
            }
            const zip_int32_t method = deflate_helps(entry) ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
            const zip_uint32_t level = method == ZIP_CM_DEFLATE ? framework::PACKAGE_DEFLATE_LEVEL : 0;
            if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, level) < 0)
                fail("cannot set compression of " + entry.name);
            type_bits = UNIX_REGULAR;
        }
        auto i = static_cast<zip_uint64_t>(index);
        // Directory entries also carry the MS-DOS directory attribute for Windows readers.
        std::uint32_t attributes =
            ((type_bits | (entry.mode & 0777)) << 16) | (entry.is_directory() ? 0x10u : 0u);
        if (zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, attributes) < 0 ||
            zip_file_set_mtime(archive, i, timestamp, 0) < 0)
            fail("cannot set attributes of " + entry.name);
    }
    // libzip reports the share of the work done (entries weighted by count, bytes within one).
    if (progress)
        zip_register_progress_callback_with_state(
            archive, 0.001,
            [](zip_t*, double done, void* state) {
                auto* shown = static_cast<Progress*>(state);
                shown->set(static_cast<std::uint64_t>(done * static_cast<double>(shown->total())));
            },
            nullptr, progress);
    // A stop ends the write, and libzip removes its temporary file.
    zip_register_cancel_callback_with_state(
        archive, [](zip_t*, void*) { return stop_requested() ? 1 : 0; }, nullptr, nullptr);
    if (zip_close(archive) < 0) fail("cannot write " + platform::to_utf8(out));
}

std::string sha256_text(std::string_view bytes) {
    framework::Digest digest;
    digest.update(bytes);
    auto text = digest.finish_hex();
    if (!text) io_error("SHA-256 failed");
    return *text;
}

std::string sha1_file(const std::filesystem::path& file) {
    framework::Digest digest(framework::DigestKind::sha1);
    std::ifstream in(file, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(file));
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) io_error("cannot read " + platform::to_utf8(file));
    auto text = digest.finish_hex();
    if (!text) io_error("SHA-1 failed");
    return *text;
}

std::string sha256_of_file(const std::filesystem::path& file) {
    auto digest = framework::sha256_file(file);
    if (!digest) io_error("cannot read " + platform::to_utf8(file) + ": " + digest.error().message());
    return *digest;
}

}  // namespace zorvan::tools
