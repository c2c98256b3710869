// The package writer's output read back by independent readers (libzip with its consistency check,
// Python's zipfile, Info-ZIP's unzip) and by our own package reader, walked as a streaming reader
// walks it, and its failures.
#include "framework/package_writer.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/digest.hpp"
#include "framework/package.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"
#include "scratch_folder.hpp"

namespace zorvan::framework {
namespace {

using framework_test::ScratchFolder;

// Content is deflated in pieces of this size, so the tests choose entry sizes just at, just past
// and between its multiples.
constexpr std::uint64_t CHUNK = PACKAGE_DEFLATE_CHUNK;

// Starts from the default options and lets the callable change what a case needs, so options can
// be written inline as an argument.
template <class Set>
PackageWriteOptions with(Set set) {
    PackageWriteOptions options;
    set(options);
    return options;
}

// Text-like bytes that deflate well but not to nothing, different for every seed.
std::string sample_bytes(std::uint64_t size, unsigned seed) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    // The xorshift steps below would stay at zero for ever if they started there; the small seeds
    // used here keep the state away from it. The sequence is fixed, so one seed gives the same
    // bytes on each platform.
    std::uint32_t state = 2463534242u + seed;
    static const char WORDS[][8] = {"level ", "mesh ", "sound ", "0x1f ", "texture", "\n", "map "};
    while (bytes.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // About one step in five adds a raw byte instead of a word, which keeps the result from
        // deflating to almost nothing.
        if (state % 5 == 0)
            bytes.push_back(static_cast<char>(state >> 8));
        else
            bytes.append(WORDS[state % 7]);
    }
    // The last word may run past the wanted size, so the surplus is cut off.
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
}

// Reads at explicit offsets until a read returns zero bytes. A failed read is recorded and ends
// the loop, so the caller gets what was read so far.
std::string read_whole(const std::filesystem::path& file) {
    auto opened = platform::open_read_only(file);
    EXPECT_TRUE(opened) << platform::to_utf8(file);
    if (!opened) return {};
    std::string bytes;
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t at = 0;;) {
        auto got = opened->read_at(at, buffer);
        EXPECT_TRUE(got);
        if (!got || *got == 0) break;
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
        at += *got;
    }
    return bytes;
}

PackageWriteEntry file_entry(std::string name, std::string content, bool deflate, std::uint32_t mode = 0644) {
    PackageWriteEntry entry;
    entry.name = std::move(name);
    entry.mode = mode;
    entry.deflate = deflate;
    // Must come before the next line, which moves the content away.
    entry.size = content.size();
    entry.content = memory_content(std::move(content));
    return entry;
}

// No size and no content are set. The trailing slash in the name is what the checks here go by to
// tell a directory, so the name has to end with one.
PackageWriteEntry directory_entry(std::string name) {
    PackageWriteEntry entry;
    entry.name = std::move(name);
    entry.mode = 0755;
    return entry;
}

// Content as read back: kept whole up to 64 MiB, past that only counted and checked for zeros.
struct Kept {
    std::string bytes;
    std::uint64_t size = 0;
    bool zeros = true;

    void add(const void* data, std::size_t n) {
        const char* from = static_cast<const char*>(data);
        zeros = zeros && std::all_of(from, from + n, [](char c) { return c == 0; });
        size += n;
        // The size is counted first, so the block that crosses 64 MiB already drops all that was
        // kept. From there on only the count and the zeros flag mean anything.
        if (size <= (std::uint64_t{64} << 20))
            bytes.append(from, n);
        else
            bytes.clear();
    }
    // Content beyond the 64 MiB limit never equals a string of its own size, because its bytes are
    // gone; such entries are checked through size and zeros.
    bool operator==(const std::string& other) const { return size == other.size() && bytes == other; }
};

// What libzip sees of one entry, read to its end (libzip checks the CRC-32 there).
struct ZipView {
    Kept content;
    std::uint16_t method = 0;
    std::uint32_t attributes = 0;
    std::uint64_t packed = 0;
    std::uint32_t crc = 0;
};

using ZipViews = std::vector<std::pair<std::string, ZipView>>;

// Returns the entries in the order of the central directory, so callers can match them to the
// written entries by index. Failures are recorded but do not stop the caller, which therefore
// checks the count before indexing.
ZipViews read_with_libzip(const std::filesystem::path& package) {
    int code = 0;
    // zip_discard closes the archive without writing anything back, which suits a package that is
    // only being read.
    platform::CHandle<zip_t, zip_discard> archive(
        zip_open(platform::to_utf8(package).c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &code));
    EXPECT_TRUE(archive) << "libzip refuses the package: error " << code;
    ZipViews views;
    if (!archive) return views;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        EXPECT_EQ(zip_stat_index(archive.get(), index, 0, &stat), 0);
        ZipView view;
        view.method = static_cast<std::uint16_t>(stat.comp_method);
        view.packed = stat.comp_size;
        view.crc = stat.crc;
        zip_uint8_t system = 0;
        EXPECT_EQ(zip_file_get_external_attributes(archive.get(), index, 0, &system, &view.attributes), 0);
        // The upper half of the attributes holds a Unix mode only if the entry says it was made on
        // Unix.
        EXPECT_EQ(system, ZIP_OPSYS_UNIX) << stat.name;
        platform::CHandle<zip_file_t, zip_fclose> file(zip_fopen_index(archive.get(), index, 0));
        EXPECT_TRUE(file) << stat.name;
        if (file) {
            char buffer[1 << 16];
            for (zip_int64_t n; (n = zip_fread(file.get(), buffer, sizeof buffer)) != 0;) {
                EXPECT_GT(n, 0) << stat.name << ": " << zip_error_strerror(zip_file_get_error(file.get()));
                // A negative count is an error and would satisfy the loop condition again and
                // again, and the expectation above does not leave the loop.
                if (n < 0) break;
                view.content.add(buffer, static_cast<std::size_t>(n));
            }
        }
        EXPECT_EQ(view.content.size, stat.size) << stat.name;
        views.emplace_back(stat.name, std::move(view));
    }
    return views;
}

std::uint64_t little(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    // Goes from the highest byte down: the bytes 50 4b 03 04 give 0x04034b50. The cast keeps bytes
    // from 0x80 up from being sign-extended into the higher bits.
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Always returns `size` bytes, zero-filled where the read failed, so callers can index into the
// result after a recorded failure. A short read counts as a failure.
std::string bytes_at(const platform::ReadOnlyFile& file, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    auto got = file.read_at(offset, std::span(reinterpret_cast<unsigned char*>(bytes.data()), size));
    EXPECT_TRUE(got && *got == size) << "at " << offset;
    return bytes;
}

// Walks the package from its first byte as a streaming reader does (local header, data, data
// descriptor, next local header), using the sizes the central directory gives, and checks that the
// local headers and descriptors say what the central directory says. The central directory must
// follow the last entry.
void walk_as_stream(const std::filesystem::path& package, const ZipViews& views,
                    const std::vector<PackageWriteEntry>& entries) {
    auto file = platform::open_read_only(package);
    ASSERT_TRUE(file);
    // The loop indexes both lists in step, so a different count has to stop the walk here.
    ASSERT_EQ(views.size(), entries.size());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageWriteEntry& entry = entries[i];
        const bool directory = entry.name.ends_with('/');
        // 30 bytes is the fixed part of a local header; the name and the extra field follow it.
        const std::string local = bytes_at(*file, at, 30);
        ASSERT_EQ(little(local, 0, 4), 0x04034b50u) << entry.name << " at " << at;
        // Bit 11 (0x0800) marks the name as UTF-8, and bit 3 (0x0008) says that a data descriptor
        // follows the data. A directory has no data and so only the first of them.
        EXPECT_EQ(little(local, 6, 2), directory ? 0x0800u : 0x0808u) << entry.name;
        // An empty entry asked to be deflated still has method 8; only directories are stored
        // regardless.
        EXPECT_EQ(little(local, 8, 2), entry.deflate && !directory ? 8u : 0u) << entry.name;
        EXPECT_EQ(little(local, 10, 4), 0x00210000u) << entry.name;            // 1980-01-01 00:00
        // With a descriptor after the data these fields stay zero, as a streaming writer does not
        // know them yet; for a directory zero is simply the truth.
        EXPECT_EQ(local.substr(14, 12), std::string(12, '\0')) << entry.name;  // CRC-32 and sizes
        const std::uint64_t name_size = little(local, 26, 2), extra_size = little(local, 28, 2);
        EXPECT_EQ(bytes_at(*file, at + 30, name_size), entry.name);
        // The limit itself is included: 0xFFFFFFFF in a 32-bit size field means "see ZIP64", so an
        // entry of exactly that size cannot use the field.
        const bool zip64 = entry.size >= 0xFFFFFFFF;
        // 20 bytes are a 2-byte id, a 2-byte length and two 8-byte sizes, which is why the length
        // read below is 16.
        EXPECT_EQ(extra_size, zip64 ? 20u : 0u) << entry.name;
        if (zip64) {
            const std::string extra = bytes_at(*file, at + 30 + name_size, 20);
            EXPECT_EQ(little(extra, 0, 2), 1u);
            EXPECT_EQ(little(extra, 2, 2), 16u);
        }
        // The packed size has to come from the central directory, since the local header holds
        // zero for it.
        at += 30 + name_size + extra_size + views[i].second.packed;
        if (directory) continue;
        // Signature, CRC-32 and two sizes: 4 + 4 + 2 * 4 = 16 bytes, or 4 + 4 + 2 * 8 = 24 when
        // the entry has the ZIP64 field. Taking the wrong width would put every later header at
        // the wrong offset.
        const std::string descriptor = bytes_at(*file, at, zip64 ? 24 : 16);
        EXPECT_EQ(little(descriptor, 0, 4), 0x08074b50u) << entry.name;
        EXPECT_EQ(little(descriptor, 4, 4), views[i].second.crc) << entry.name;
        const int width = zip64 ? 8 : 4;
        EXPECT_EQ(little(descriptor, 8, width), views[i].second.packed) << entry.name;
        // The plain size follows the packed one, at byte 12 or, with 8-byte sizes, at byte 16.
        EXPECT_EQ(little(descriptor, 8 + width, width), entry.size) << entry.name;
        at += descriptor.size();
    }
    EXPECT_EQ(little(bytes_at(*file, at, 4), 0, 4), 0x02014b50u)
        << "no central directory after the last entry";
}

// Contents by name through our own reader, which checks sizes and CRC-32 as the updater does.
class Collect final : public PackageVisitor {
public:
    std::map<std::string, Kept> files;
    std::vector<std::string> directories;

    std::expected<void, std::string> directory(const PackageEntry& entry) override {
        directories.push_back(entry.name);
        return {};
    }
    std::expected<std::unique_ptr<ContentSink>, std::string> content(const PackageEntry& entry) override {
        class Sink final : public ContentSink {
        public:
            explicit Sink(Kept& out) : out_(out) {}
            std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
                out_.add(bytes.data(), bytes.size());
                return {};
            }
            std::expected<void, std::string> finish() override { return {}; }

        private:
            Kept& out_;
        };
        // The lock covers only finding or adding the map element; the sinks add their data outside
        // it.
        std::lock_guard lock(mutex_);
        // The sink keeps a reference into the map. That holds while other entries are added,
        // because std::map does not move its elements.
        return std::make_unique<Sink>(files[entry.name]);
    }

private:
    std::mutex mutex_;
};

#ifndef _WIN32
// An outside reader's test of every entry passes (a reader that is not installed fails it).
bool outside_reader_passes(const std::vector<std::string>& command, const std::filesystem::path& package) {
    std::vector<std::string> arguments(command.begin() + 1, command.end());
    arguments.push_back(platform::to_utf8(package));
    // The package path goes last, after the reader's own switches. A program that cannot be
    // started gives no status and counts as a failure.
    auto status = platform::run_program(platform::path_from_utf8(command[0]), arguments);
    return status && *status == 0;
}
#endif

// Every reader gets the same entries back.
void expect_readers_agree(const std::filesystem::path& package, const std::vector<PackageWriteEntry>& entries,
                          const std::map<std::string, std::string>& contents) {
    const ZipViews views = read_with_libzip(package);
    // Ends this helper only, not the calling test; without it the loop could index past the
    // shorter list.
    ASSERT_EQ(views.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageWriteEntry& entry = entries[i];
        const ZipView& view = views[i].second;
        const bool directory = entry.name.ends_with('/');
        EXPECT_EQ(views[i].first, entry.name);
        EXPECT_EQ(view.method, entry.deflate && !directory ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << entry.name;
        const std::uint32_t type = directory ? 0040000 : 0100000;
        // The Unix file type and mode sit in the upper 16 bits, and the DOS directory flag 0x10 in
        // the lower. A directory with mode 0755 gives octal 040755, which is 0x41ED, and so
        // 0x41ED0010.
        EXPECT_EQ(view.attributes, ((type | entry.mode) << 16) | (directory ? 0x10u : 0u)) << entry.name;
        if (!directory) {
            EXPECT_TRUE(view.content == contents.at(entry.name)) << entry.name;
        }
    }
    walk_as_stream(package, views, entries);

    Collect collected;
    PackageOptions options;
    // Several threads, so the content sinks of different entries can be in use side by side.
    options.threads = 4;
    auto record = read_package(package, options, collected);
    ASSERT_TRUE(record) << record.error().reason;
    for (const auto& [name, content] : contents) EXPECT_TRUE(collected.files[name] == content) << name;
    EXPECT_EQ(collected.files.size(), contents.size());

#ifndef _WIN32
    EXPECT_TRUE(outside_reader_passes({"python3", "-m", "zipfile", "-t"}, package));
    EXPECT_TRUE(outside_reader_passes({"unzip", "-tqq"}, package));
#endif
}

// The record and launcher our reader asks for, then `more`.
std::vector<PackageWriteEntry> with_record(std::vector<PackageWriteEntry> more) {
    std::vector<PackageWriteEntry> entries;
    // These two always take the indexes 0 and 1, so the first entry of `more` is found at index 2.
    entries.push_back(file_entry("Zorvan", "#!/bin/sh\n", false, 0755));
    entries.push_back(
        file_entry("install.json", framework_test::record_text("ZorvanTest", "1.4.0", "Zorvan"), true));
    for (auto& entry : more) entries.push_back(std::move(entry));
    return entries;
}

// Reads each entry through its own content object, so entries on disk and in memory are handled
// alike. Directories are left out, as they have no content to read.
std::map<std::string, std::string> memory_contents(const std::vector<PackageWriteEntry>& entries) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : entries) {
        if (entry.name.ends_with('/')) continue;
        std::string bytes(static_cast<std::size_t>(entry.size), '\0');
        // An empty entry keeps its empty string without a read being made.
        if (entry.size) {
            EXPECT_TRUE(entry.content->read(
                0, std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())));
        }
        contents[entry.name] = bytes;
    }
    return contents;
}

// Sizes around the piece boundaries, stored and deflated, from memory and from disk.
std::vector<PackageWriteEntry> boundary_entries(const std::filesystem::path& folder) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool deflate;
        bool on_disk;
    };
    // Zero, exactly one piece, one byte more and several pieces with a short last one: 3 * CHUNK +
    // 12345 needs four pieces. The two names outside ASCII check that the UTF-8 bytes come back
    // unchanged.
    const Case cases[] = {
        {"data/empty-stored", 0, false, false},
        {"data/empty-deflated", 0, true, false},
        {"data/one-piece-deflated", CHUNK, true, false},
        {"data/one-piece-stored", CHUNK, false, true},
        {"data/one-piece-and-a-byte-deflated", CHUNK + 1, true, true},
        {"data/one-piece-and-a-byte-stored", CHUNK + 1, false, false},
        {"data/several-pieces-deflated", 3 * CHUNK + 12345, true, true},
        {"data/several-pieces-stored", 2 * CHUNK + 7, false, true},
        {"data/small", 100, true, false},
        {"data/Gr\u00fc\u00dfe/\u00f1and\u00fa.txt", 5000, true, true},
        {"data/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", 3, false, false},
    };
    std::vector<PackageWriteEntry> entries;
    entries.push_back(directory_entry("data/"));
    entries.push_back(directory_entry("data/Gr\u00fc\u00dfe/"));
    unsigned seed = 0;
    for (const Case& c : cases) {
        // A new seed per case gives each file different bytes, so contents swapped between entries
        // would be noticed. It also makes the source file names unique.
        std::string bytes = sample_bytes(c.size, ++seed);
        if (!c.on_disk) {
            entries.push_back(file_entry(c.name, std::move(bytes), c.deflate));
            continue;
        }
        const auto file = folder / platform::path_from_utf8("source-" + std::to_string(seed));
        framework_test::write_text(file, bytes);
        PackageWriteEntry entry;
        entry.name = c.name;
        // Differs from the 0644 of the entries in memory, so a mode that is fixed or mixed up
        // between entries shows.
        entry.mode = 0600;
        entry.deflate = c.deflate;
        entry.size = bytes.size();
        entry.content = file_content(file);
        entries.push_back(std::move(entry));
    }
    return with_record(std::move(entries));
}

TEST(PackageWriter, EveryReaderReadsBackWhatWasWritten) {
    ScratchFolder scratch;
    const auto entries = boundary_entries(scratch.path());
    const auto contents = memory_contents(entries);
    const auto package = scratch.path() / "game-1.4.0-full.nupkg";
    std::uint64_t last_done = 0, last_total = 0;
    auto written = write_package(package, entries, with([&](PackageWriteOptions& o) {
                                     o.threads = 4;
                                     o.progress = [&](std::uint64_t done, std::uint64_t total) {
                                         // Progress may repeat a value but must not go back.
                                         EXPECT_GE(done, last_done);
                                         last_done = done;
                                         last_total = total;
                                     };
                                 }));
    ASSERT_TRUE(written) << written.error();
    // The sum of the plain sizes: progress counts bytes before deflating, and the last call has to
    // report all of them.
    std::uint64_t total = 0;
    for (const auto& [name, content] : contents) total += content.size();
    EXPECT_EQ(last_done, total);
    EXPECT_EQ(last_total, total);
    // The size and hash are those the writer reports for its own output; here they are compared
    // with the finished file.
    EXPECT_EQ(written->size, platform::file_size(package).value_or(0));
    EXPECT_EQ(written->sha256, sha256_file(package).value_or(""));
    expect_readers_agree(package, entries, contents);
}

// The bytes are the entries' function alone: how many threads deflate them does not show.
TEST(PackageWriter, ThreadCountNeverChangesTheBytes) {
    ScratchFolder scratch;
    const auto entries = boundary_entries(scratch.path());
    std::string first;
    for (unsigned threads : {1u, 8u, 0u}) {
        const auto package = scratch.path() / ("threads-" + std::to_string(threads));
        auto written = write_package(package, entries, with([&](auto& o) { o.threads = threads; }));
        ASSERT_TRUE(written) << written.error();
        // Compared below as a plain condition, because EXPECT_EQ would print both packages in full
        // on a mismatch.
        const std::string bytes = read_whole(package);
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << threads << " threads wrote other bytes";
    }
}

// The bytes are a format: a delta published by one release tool must rebuild byte for byte in every
// launcher, so these entries must always give exactly this package.
TEST(PackageWriter, FixedEntriesAlwaysGiveTheSamePackage) {
    // These values depend on sample_bytes and on the names, modes and order below as much as on
    // the writer: a change to any of them alters the hashes without the format having changed.
    constexpr std::uint64_t SIZE = 2050081;
    constexpr const char* SHA256 = "1c3a4d78751dbd1f20e7607f011da6e153e9c50756871bdfa898b0c491ddafc7";
    constexpr const char* SHA1 = "c39d8287962829842caf84cf4a42723b8148519e";
    std::vector<PackageWriteEntry> entries;
    entries.push_back(directory_entry("bin/"));
    entries.push_back(file_entry("bin/game", sample_bytes(3000, 1), false, 0755));
    entries.push_back(directory_entry("data/"));
    entries.push_back(file_entry("data/empty", "", false));
    entries.push_back(file_entry("data/empty-deflated", "", true));
    // Two and a half pieces, so the joining of separately deflated pieces is part of what is
    // pinned.
    entries.push_back(file_entry("data/levels.txt", sample_bytes(2 * CHUNK + CHUNK / 2, 2), true));
    entries.push_back(file_entry("data/one-piece.txt", sample_bytes(CHUNK, 3), true, 0600));
    entries.push_back(file_entry("data/stored.bin", sample_bytes(CHUNK + 17, 4), false, 0640));
    entries.push_back(file_entry("data/small.json", sample_bytes(200, 5), true));
    entries.push_back(file_entry("data/\u00fcber.txt", sample_bytes(10, 6), false, 0444));
    ScratchFolder scratch;
    // One pass uses a single thread without SHA-1, the other four threads with it; size and
    // SHA-256 have to be the same in both.
    for (const bool sha1 : {false, true}) {
        const unsigned threads = sha1 ? 4 : 1;
        const auto package = scratch.path() / ("golden-" + std::to_string(threads));
        auto written = write_package(package, entries, with([&](auto& o) {
                                         o.threads = threads;
                                         o.sha1 = sha1;
                                     }));
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->size, SIZE) << threads << " threads";
        EXPECT_EQ(written->sha256, SHA256) << threads << " threads";
        EXPECT_EQ(sha256_file(package).value_or(""), SHA256) << threads << " threads";
        // Stays empty unless it was asked for.
        EXPECT_EQ(written->sha1, sha1 ? SHA1 : "") << threads << " threads";
        if (sha1) {
            // Hashes the finished file separately, so the reported SHA-1 is checked against the
            // disk as well as the constant.
            Digest of_file(DigestKind::sha1);
            of_file.update(read_whole(package));
            EXPECT_EQ(of_file.finish_hex().value_or(""), SHA1);
        }
    }
}

TEST(PackageWriter, MoreThan65535EntriesGetTheZip64EndRecords) {
    ScratchFolder scratch;
    std::vector<PackageWriteEntry> more;
    more.push_back(directory_entry("many/"));
    // The end record counts entries in 16 bits, so 70000 is past what it can hold. Every third
    // entry is empty and every second one deflated, which gives all four combinations.
    for (int i = 0; i < 70000; ++i) {
        const std::string name = "many/" + std::to_string(100000 + i);
        more.push_back(file_entry(name, i % 3 ? name : std::string(), i % 2 == 0));
    }
    const auto entries = with_record(std::move(more));
    const auto package = scratch.path() / "many.nupkg";
    auto written = write_package(package, entries, {});
    ASSERT_TRUE(written) << written.error();
    const std::string bytes = read_whole(package);
    // The ZIP64 end record, its locator and the end record whose count says "see ZIP64".
    ASSERT_GT(bytes.size(), 98u);
    // The end record is 22 bytes when the archive has no comment, and the 20-byte locator stands
    // right before it.
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(little(bytes, end, 4), 0x06054b50u);
    EXPECT_EQ(little(bytes, end + 10, 2), 0xFFFFu);
    EXPECT_EQ(little(bytes, end - 20, 4), 0x07064b50u);
    // The locator holds the offset of the ZIP64 end record at its byte 8, hence end - 20 + 8 = end
    // - 12.
    const std::uint64_t end64 = little(bytes, end - 12, 8);
    EXPECT_EQ(little(bytes, static_cast<std::size_t>(end64), 4), 0x06064b50u);
    // Byte 32 of the ZIP64 end record is the total number of entries, in 8 bytes.
    EXPECT_EQ(little(bytes, static_cast<std::size_t>(end64) + 32, 8), entries.size());
    expect_readers_agree(package, entries, memory_contents(entries));
}

// 4.5 GiB of zeros made on the fly, so the test needs neither the memory nor the disk.
class Zeros final : public PackageContent {
public:
    // Ignores the offset and keeps no state, so pieces can be read in any order or at the same
    // time.
    std::expected<void, std::string> read(std::uint64_t, std::span<unsigned char> out) override {
        std::fill(out.begin(), out.end(), 0);
        return {};
    }
};

TEST(PackageWriter, AnEntryOf4GiBOrMoreGetsZip64SizesAndDescriptor) {
    ScratchFolder scratch;
    constexpr std::uint64_t SIZE = (std::uint64_t{9} << 29);  // 4.5 GiB
    PackageWriteEntry huge;
    huge.name = "data/zeros.bin";
    huge.mode = 0644;
    huge.deflate = true;
    huge.size = SIZE;
    huge.content = std::make_shared<Zeros>();
    // The small entry behind the huge one is found by the walk only if the ZIP64 field and the
    // wider descriptor are counted right. There is no record here, so this package is not given to
    // our own reader.
    const std::vector<PackageWriteEntry> entries = {huge, file_entry("data/after", "after", false)};
    const auto package = scratch.path() / "huge.nupkg";
    auto written = write_package(package, entries, {});
    ASSERT_TRUE(written) << written.error();
    // Shows that the zeros really were deflated rather than stored.
    EXPECT_LT(written->size, std::uint64_t{64} << 20);

    std::vector<unsigned char> zeros(CHUNK, 0);
    uLong crc = crc32(0, nullptr, 0);
    // Works out the expected CRC-32 apart from the writer. It feeds whole pieces, so it covers
    // exactly SIZE bytes only as long as CHUNK divides SIZE.
    for (std::uint64_t at = 0; at < SIZE; at += CHUNK)
        crc = crc32(crc, zeros.data(), static_cast<uInt>(CHUNK));

    int code = 0;
    platform::CHandle<zip_t, zip_discard> archive(
        zip_open(platform::to_utf8(package).c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &code));
    ASSERT_TRUE(archive) << code;
    ASSERT_EQ(zip_get_num_entries(archive.get(), 0), 2);
    // Filled by hand with just the packed size and the CRC-32, which is all the walk reads from a
    // view.
    ZipViews views(2);
    for (zip_uint64_t i = 0; i < 2; ++i) {
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(archive.get(), i, 0, &stat), 0);
        views[i].first = stat.name;
        views[i].second.packed = stat.comp_size;
        views[i].second.crc = stat.crc;
        EXPECT_EQ(stat.size, entries[i].size);
    }
    EXPECT_EQ(views[0].second.crc, crc);
    // Read to the end, libzip checks the content against that CRC-32.
    platform::CHandle<zip_file_t, zip_fclose> file(zip_fopen_index(archive.get(), 0, 0));
    ASSERT_TRUE(file);
    std::vector<char> buffer(CHUNK);
    std::uint64_t total = 0;
    bool only_zeros = true;
    for (zip_int64_t n; (n = zip_fread(file.get(), buffer.data(), buffer.size())) != 0;) {
        // A read error leaves the test here; as a negative count it would otherwise keep the loop
        // going.
        ASSERT_GT(n, 0) << zip_error_strerror(zip_file_get_error(file.get()));
        only_zeros =
            only_zeros && std::all_of(buffer.begin(), buffer.begin() + n, [](char c) { return c == 0; });
        total += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(total, SIZE);
    EXPECT_TRUE(only_zeros);
    walk_as_stream(package, views, entries);
}

// Past 4 GiB of package the offsets need ZIP64 too: the entry after a stored 4 GiB one, the central
// directory and so the end records.
TEST(PackageWriter, APackagePast4GiBGetsZip64OffsetsAndEndRecords) {
    ScratchFolder scratch;
    // Half a piece past 4 GiB, so the size and the offsets of all that follows no longer fit in 32
    // bits.
    constexpr std::uint64_t SIZE = (std::uint64_t{1} << 32) + CHUNK / 2;
    PackageWriteEntry big;
    big.name = "data/big.bin";
    big.mode = 0644;
    big.size = SIZE;
    big.content = std::make_shared<Zeros>();
    std::vector<PackageWriteEntry> more;
    more.push_back(big);
    more.push_back(file_entry("data/after", "after", true));
    more.push_back(directory_entry("data/z/"));
    const auto entries = with_record(std::move(more));
    const auto package = scratch.path() / "big.nupkg";
    auto written = write_package(package, entries, {});
    ASSERT_TRUE(written) << written.error();
    EXPECT_GT(written->size, SIZE);

    const ZipViews views = read_with_libzip(package);
    ASSERT_EQ(views.size(), entries.size());
    // Index 2, behind the launcher and the record. The content is beyond what is kept, so its size
    // and the zeros flag stand in for a comparison of bytes.
    EXPECT_EQ(views[2].second.content.size, SIZE);
    EXPECT_TRUE(views[2].second.content.zeros);
    EXPECT_TRUE(views[3].second.content == std::string("after"));
    walk_as_stream(package, views, entries);

    auto file = platform::open_read_only(package);
    ASSERT_TRUE(file);
    // 98 bytes are 56 for the ZIP64 end record, 20 for the locator and 22 for the end record, so
    // these start at 0, 56 and 76 in the tail.
    const std::string tail = bytes_at(*file, written->size - 98, 98);  // ZIP64 end, locator, end
    EXPECT_EQ(little(tail, 0, 4), 0x06064b50u);
    EXPECT_GT(little(tail, 48, 8), SIZE);  // the central directory's offset
    EXPECT_EQ(little(tail, 56, 4), 0x07064b50u);
    // The locator's offset field, at 56 + 8 = 64, must point to the ZIP64 end record, which is
    // where the tail begins.
    EXPECT_EQ(little(tail, 64, 8), written->size - 98);
    EXPECT_EQ(little(tail, 76, 4), 0x06054b50u);
    // All ones in the 32-bit directory offset sends a reader to the ZIP64 record for the real
    // value.
    EXPECT_EQ(little(tail, 76 + 16, 4), 0xFFFFFFFFu);

    // Also on Windows, where libzip's stdio source would seek with 32-bit offsets and refuse it.
    Collect collected;
    auto record = read_package(package, {}, collected);
    ASSERT_TRUE(record) << record.error().reason;
    EXPECT_EQ(collected.files["data/big.bin"].size, SIZE);
    EXPECT_TRUE(collected.files["data/big.bin"].zeros);
    EXPECT_TRUE(collected.files["data/after"] == std::string("after"));
#ifndef _WIN32
    EXPECT_TRUE(outside_reader_passes({"python3", "-m", "zipfile", "-t"}, package));
    EXPECT_TRUE(outside_reader_passes({"unzip", "-tqq"}, package));
#endif
}

// Content whose reads fail or throw at one offset, after an optional wait (so a later entry's
// failure can come first in time).
class Failing final : public PackageContent {
public:
    Failing(std::uint64_t fail_at, bool throws, std::chrono::milliseconds wait = {})
        : fail_at_(fail_at), throws_(throws), wait_(wait) {}
    std::expected<void, std::string> read(std::uint64_t offset, std::span<unsigned char> out) override {
        // Fails only when a read starts exactly at this offset, so fail_at has to be the start of
        // a piece; an offset inside a piece would never match.
        if (offset != fail_at_) {
            std::fill(out.begin(), out.end(), 'x');
            return {};
        }
        std::this_thread::sleep_for(wait_);
        // Thrown out of the content on purpose: the writer has to turn it into an ordinary error
        // that keeps the message.
        if (throws_) throw std::runtime_error("the disk caught fire");
        return std::unexpected("the disk is gone");
    }

private:
    std::uint64_t fail_at_;
    bool throws_;
    std::chrono::milliseconds wait_;
};

PackageWriteEntry failing_entry(std::string name, std::uint64_t size, std::uint64_t fail_at, bool throws,
                                std::chrono::milliseconds wait = {}) {
    PackageWriteEntry entry;
    entry.name = std::move(name);
    entry.mode = 0644;
    entry.deflate = true;
    entry.size = size;
    entry.content = std::make_shared<Failing>(fail_at, throws, wait);
    return entry;
}

TEST(PackageWriter, AFailureEndsTheWriteSayingWhy) {
    ScratchFolder scratch;
    // Counts how often the stop was asked. It is atomic so that the count holds whichever thread
    // does the asking.
    std::atomic<int> asked{0};
    struct Case {
        const char* what;
        std::vector<PackageWriteEntry> entries;
        PackageWriteOptions options;
        std::vector<std::string> says;
    };
    std::vector<Case> cases;
    // The pieces start at 0, CHUNK, 2 * CHUNK and so on, so a failure at 2 * CHUNK hits the third.
    // The message has to name the failing entry, not the sound one before it.
    cases.push_back({"a read fails in the third piece",
                     {file_entry("a", "fine", true), failing_entry("data/b", 5 * CHUNK, 2 * CHUNK, false)},
                     with([](auto& o) { o.threads = 8; }),
                     {"data/b", "the disk is gone"}});
    cases.push_back({"a read throws",
                     {failing_entry("data/c", 10, 0, true)},
                     with([](auto& o) { o.threads = 2; }),
                     {"data/c", "the disk caught fire"}});
    // The earlier entry waits 200 ms before failing while the later one fails at once, so with 8
    // threads the later failure can come first. The earlier entry must still be the one reported,
    // or the message would depend on timing.
    cases.push_back({"the first failure in package order wins, not the first in time",
                     {failing_entry("data/early", 3 * CHUNK, CHUNK, false, std::chrono::milliseconds(200)),
                      failing_entry("data/late", 10, 0, true)},
                     with([](auto& o) { o.threads = 8; }),
                     {"data/early", "the disk is gone"}});
    // Building the entry succeeds even though the file is not there; the failure shows when the
    // package is written.
    cases.push_back({"a file on disk is missing",
                     {[&] {
                         PackageWriteEntry entry;
                         entry.name = "data/missing";
                         entry.size = 10;
                         entry.content = file_content(scratch.path() / "not-there");
                         return entry;
                     }()},
                     {},
                     {"data/missing"}});
    const auto short_file = scratch.path() / "short";
    framework_test::write_text(short_file, std::string(CHUNK + 10, 's'));
    // The entry promises 2 * CHUNK bytes and the file has CHUNK + 10. The message must give the
    // real length, so the user can see what the file shrank to.
    cases.push_back({"a file on disk is shorter than its entry says",
                     {[&] {
                         PackageWriteEntry entry;
                         entry.name = "data/short";
                         entry.size = 2 * CHUNK;
                         entry.content = file_content(short_file);
                         return entry;
                     }()},
                     {},
                     {"data/short", std::to_string(CHUNK + 10)}});
    // Three stored pieces cannot fit a bound of two, and the message must state the bound.
    cases.push_back({"the package would pass its bound",
                     {file_entry("a", sample_bytes(3 * CHUNK, 1), false)},
                     with([](auto& o) { o.max_bytes = 2 * CHUNK; }),
                     {std::to_string(2 * CHUNK)}});
    // The first three questions are answered no and the fourth yes.
    cases.push_back({"the stop is asked for",
                     {file_entry("a", sample_bytes(8 * CHUNK, 1), true)},
                     with([&](auto& o) { o.stop = [&] { return ++asked > 3; }; }),
                     {"stopped"}});
    for (Case& c : cases) {
        // All cases write to the same path, so each write also meets whatever a failed one before
        // it left there.
        const auto package = scratch.path() / "failed.nupkg";
        auto written = write_package(package, c.entries, c.options);
        ASSERT_FALSE(written) << c.what;
        for (const std::string& part : c.says)
            EXPECT_NE(written.error().find(part), std::string::npos) << c.what << ": " << written.error();
        // A refused write may leave a file behind, but not one larger than the bound; a file that
        // is not there counts as 0 and passes.
        if (c.options.max_bytes) {
            EXPECT_LE(platform::file_size(package).value_or(0), c.options.max_bytes) << c.what;
        }
    }
    // Exactly 4: once the answer was yes, the stop is not asked for again.
    EXPECT_EQ(asked.load(), 4);
}

#ifndef _WIN32
// The disk is written on a thread of its own; a write it refuses must still end the write.
TEST(PackageWriter, ADiskThatRefusesTheBytesEndsTheWrite) {
    // On Linux each write to this device fails with ENOSPC, which gives a full disk without
    // filling one; elsewhere the test is skipped.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto written = write_package("/dev/full", {file_entry("a", sample_bytes(4 * CHUNK, 1), false)}, {});
    ASSERT_FALSE(written);
    // The expected text comes from the system's own message for ENOSPC, so the test does not
    // depend on its wording.
    EXPECT_NE(written.error().find(std::generic_category().message(ENOSPC)), std::string::npos)
        << written.error();
}
#endif

}  // namespace
}  // namespace zorvan::framework
