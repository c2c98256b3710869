#include "tools/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "framework/digest.hpp"
#include "framework/manager.hpp"
#include "framework/package_writer.hpp"
#include "platform/platform.hpp"
#include "tools/progress.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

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

framework::PackageWriteResult write_archive(const std::filesystem::path& out, std::vector<ArchiveEntry> entries, Progress* progress,
                             bool with_sha1) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].name == entries[i - 1].name) rejected("two entries named " + entries[i].name);

    std::vector<framework::PackageWriteEntry> package;
    package.reserve(entries.size());
    std::uint64_t total = 0;
    for (ArchiveEntry& entry : entries) {
        framework::PackageWriteEntry& written = package.emplace_back();
        written.name = entry.name;
        written.mode = entry.mode & 0777;
        if (entry.is_directory()) continue;
        written.deflate = deflate_helps(entry);
        if (entry.source.empty()) {
            written.size = entry.content.size();
            written.content = framework::memory_content(std::move(entry.content));
        } else {
            auto size = platform::file_size(entry.source);
            if (!size) io_error("cannot read " + platform::to_utf8(entry.source) + ": " + size.error().message());
            written.size = *size;
            written.content = framework::file_content(entry.source);
        }
        total += written.size;
    }

    framework::PackageWriteOptions options;
    // The display counts its own total (the files on disk), so it gets the share done.
    if (progress)
        options.progress = [progress, total](std::uint64_t done, std::uint64_t) {
            if (total)
                progress->set(static_cast<std::uint64_t>(static_cast<double>(done) / static_cast<double>(total) *
                                                          static_cast<double>(progress->total())));
        };
    options.stop = [] { return stop_requested(); };
    options.sha1 = with_sha1;
    // Written beside `out` and renamed over it only when complete, so `out` is never half a package.
    const ScratchFile scratch(scratch_path_beside(out, "tmp"));
    auto result = framework::write_package(scratch.path(), package, options);
    if (!result) io_error("cannot write " + platform::to_utf8(out) + ": " + result.error());
    if (std::error_code error = platform::rename_path(scratch.path(), out))
        io_error("cannot write " + platform::to_utf8(out) + ": " + error.message());
    return std::move(*result);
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
