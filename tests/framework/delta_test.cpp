// The delta reader against deltas written here field by field, independently of the release tool:
// honest ones rebuild byte for byte, hostile but well-formed ones are refused with their reason before
// more than the full package is written, and the download step falls back to the full package.
#include "framework/delta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <map>
#include <new>
#include <random>

#include "framework/hex.hpp"
#include "framework/manager.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

namespace fs = std::filesystem;
using framework_test::record_json;
using framework_test::TempDir;
using test::read_file;
using test::write_file;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string number(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}
std::string varint(std::uint64_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
    return out + static_cast<char>(value);
}
std::string text(std::string_view value) {
    return number(value.size(), 4) + std::string(value);
}
std::string sha256_bytes(std::string_view data) {
    std::string bytes(32, '\0');
    EXPECT_TRUE(from_hex(test::sha256_hex(data), {reinterpret_cast<unsigned char*>(bytes.data()), 32}));
    return bytes;
}
std::uint32_t crc_of(std::string_view content) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

// The package writer's deflate, from zlib's own documentation of raw streams.
std::string deflated(std::string_view content) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A ZIP entry as the package's central directory describes it, and the local header that follows
// from it (the same fields, no extra field), written from the ZIP layout by hand.
struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packed = 0, size = 0, offset = 0;
};
Entry stored_entry(std::string_view name, std::string_view content, std::uint64_t offset = 0) {
    return {std::string(name), 0, crc_of(content), content.size(), content.size(), offset};
}
Entry deflated_entry(std::string_view name, std::string_view content, std::uint64_t packed,
                     std::uint64_t offset = 0) {
    return {std::string(name), 8, crc_of(content), packed, content.size(), offset};
}
std::string fields(const Entry& e) {
    return number(20, 2) + number(0x800, 2) + number(e.method, 2) + number(0, 2) + number(0x21, 2) +
           number(e.crc, 4) + number(e.packed, 4) + number(e.size, 4) + number(e.name.size(), 2) +
           number(0, 2);
}
std::string local(const Entry& e) {
    return "PK\x03\x04" + fields(e) + e.name;
}
std::string central(const Entry& e) {
    return "PK\x01\x02" + number(0x31e, 2) + fields(e) + number(0, 2) + number(0, 2) + number(0, 2) +
           number(0, 4) + number(e.offset, 4) + e.name;
}
std::string tail_of(const std::vector<Entry>& entries) {
    std::string tail;
    for (const Entry& e : entries) tail += central(e);
    return tail + "TAIL";
}

// One record: its metadata bytes and the data it takes from the data section.
struct Rec {
    std::string meta, data;
};
Rec operator+(Rec a, const Rec& b) {
    return {a.meta + b.meta, a.data + b.data};
}
Rec bytes(std::string_view b) {
    return {std::string(1, '\1') + varint(b.size()) + std::string(b), ""};
}
Rec carried(std::string_view b) {
    return {std::string(1, '\2') + varint(b.size()), std::string(b)};
}
Rec header_record(std::uint64_t index) {
    return {std::string(1, '\3') + varint(index), ""};
}
// Entry `index` of the tail copied whole from its installed file, after its derived local header.
Rec copy_entry(std::uint64_t index, int level = 0) {
    return {std::string(1, '\4') + varint(index) + '\1' + static_cast<char>(level) + '\0', ""};
}
// Entry `index` (stored) patched from its installed file of `base_size` bytes by `pieces`.
Rec patch_entry(std::uint64_t index, std::uint64_t base_size, const std::vector<Rec>& pieces) {
    Rec record{
        std::string(1, '\4') + varint(index) + '\1' + '\0' + '\1' + varint(base_size) + varint(pieces.size()),
        ""};
    for (const Rec& piece : pieces) record = record + piece;
    return record;
}
Rec copy(std::uint64_t offset, std::uint64_t n) {
    return {std::string(1, '\0') + varint(offset) + varint(n), ""};
}
Rec raw(std::string_view b) {
    return {std::string(1, '\2') + varint(b.size()), std::string(b)};
}
Rec zstd(std::uint64_t prefix_offset, std::uint64_t prefix_length, std::uint64_t length,
         std::string_view frame) {
    return {std::string(1, '\1') + varint(prefix_offset) + varint(prefix_length) + varint(length) +
                varint(frame.size()),
            std::string(frame)};
}
// `target` compressed against `prefix` as the release tool does.
std::string zstd_frame(std::string_view target, std::string_view prefix) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, 24);
    ZSTD_CCtx_refPrefix(context.get(), prefix.data(), prefix.size());
    std::string frame(ZSTD_compressBound(target.size()), '\0');
    const std::size_t n =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), target.data(), target.size());
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
}
// A frame written by hand: no content size, the window it declares, one raw block of `content`.
std::string frame_with_window(std::string_view content, int window_log) {
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += '\0';
    frame += static_cast<char>((window_log - 10) << 3);
    frame += number(1 | (content.size() << 3), 3);
    return frame + std::string(content);
}

const std::string END(1, '\0');

// The whole file: header, the metadata (the tail, the records, END) as one zstd frame, the data.
struct Head {
    std::string base = "1.4.0", target = "1.5.0", sha256;
    std::uint64_t size = 0;
    std::string magic = "ZVDELTA4";
};
std::string file(const Head& head, std::string_view tail, const Rec& records,
                 std::optional<std::uint64_t> declared_metadata = std::nullopt) {
    const std::string metadata = varint(tail.size()) + std::string(tail) + records.meta + END;
    std::string frame(ZSTD_compressBound(metadata.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), metadata.data(), metadata.size(), 3));
    return head.magic + text(head.base) + text(head.target) + head.sha256 + number(head.size, 8) +
           number(frame.size(), 8) + number(declared_metadata.value_or(metadata.size()), 8) + frame +
           records.data;
}
// A delta for the package `full` whose last bytes are `tail`.
std::string delta_for(std::string_view full, std::string_view tail, const Rec& records) {
    return file(Head{.sha256 = sha256_bytes(full), .size = full.size()}, tail, records);
}

DeltaTarget target_of(std::string_view full) {
    return DeltaTarget{"1.5.0", full.size(), test::sha256_hex(full)};
}

class DeltaRebuild : public ::testing::Test {
public:
    TempDir temp;
    fs::path game = temp.path() / "game";
    fs::path out = temp.path() / "packages" / "ZorvanTest-1.5.0-full.partial";
    fs::path delta_file = temp.path() / "packages" / "ZorvanTest-1.5.0-delta_1.4.0.nupkg";
    std::string big = noise(1 << 20, 1);
    std::string lines;

    void SetUp() override {
        for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + "\n";
        write_file(game / "data" / "big.bin", big);
        write_file(game / "data" / "lines.txt", lines);
        // Files under device names, as Linux can hold them: only the name rules keep them out.
        for (const char* name : {"data/nul.txt", "AUX", "NUL", "data/COM1"}) write_file(game / name, big);
        write_file(temp.path() / "outside.bin", big);
        write_file(game / "data" / "large.bin", noise(DELTA_MAX_PREFIX, 5));
        fs::create_directories(out.parent_path());
    }

    // Rebuilds `delta` for `target`; the output's size afterwards (0 when it was never created).
    std::expected<std::string, std::string> apply(const std::string& delta, const DeltaTarget& target,
                                                  std::uint64_t* written = nullptr) {
        write_file(delta_file, delta);
        std::error_code ignored;
        fs::remove(out, ignored);
        auto result = apply_delta(delta_file, game, "1.4.0", target, out);
        if (written) *written = fs::exists(out) ? fs::file_size(out) : 0;
        return result;
    }
    void expect_rebuilds(const std::string& delta, const std::string& full) {
        auto digest = apply(delta, target_of(full));
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, test::sha256_hex(full));
        EXPECT_TRUE(read_file(out) == full) << "not byte for byte";
    }

    // An honest package: bytes before the first entry, a stored and a deflated entry each after its
    // local header, the central directory and the end.
    Entry big_entry() const { return stored_entry("data/big.bin", big, 4); }
    Entry lines_entry() const {
        return deflated_entry("data/lines.txt", lines, deflated(lines).size(),
                              4 + local(big_entry()).size() + big.size());
    }
    std::string tail() const { return tail_of({big_entry(), lines_entry()}); }
    std::string full() const {
        return "HEAD" + local(big_entry()) + big + local(lines_entry()) + deflated(lines) + tail();
    }
    Rec honest_records() const { return bytes("HEAD") + copy_entry(0) + copy_entry(1, 1); }
    std::string honest() const { return delta_for(full(), tail(), honest_records()); }
};

TEST_F(DeltaRebuild, HonestDeltasRebuildByteForByte) {
    expect_rebuilds(honest(), full());
    // The same package with its entries carried as bytes: derived headers and data.
    expect_rebuilds(delta_for(full(), tail(),
                              carried("HEAD") + header_record(0) + carried(big) + header_record(1) +
                                  carried(deflated(lines))),
                    full());

    // A patched entry as the release tool writes one: 4 MiB inserted near its start, a block moved,
    // an edit decoded against the base around it, and raw bytes appended.
    const std::string large = read_file(game / "data" / "large.bin");
    const std::uint64_t P = DELTA_PIECE_SIZE;
    const std::string inserted = noise(1000, 2);
    std::string edited = large.substr(0, 4096) + inserted + large.substr(6 << 20, 1 << 20) +
                         large.substr(4096, (6 << 20) - 4096);
    std::string edit = edited.substr(edited.size() - 70000);
    edit.replace(300, 50, noise(50, 3));
    edited.replace(edited.size() - 70000, 70000, edit);
    edited += noise(1000, 6);
    const std::string prefix = large.substr(P, large.size() - P);
    const std::vector<Rec> pieces = {copy(0, 4096),
                                     raw(inserted),
                                     copy(6 << 20, 1 << 20),
                                     copy(4096, (6 << 20) - 4096 - 70000),
                                     zstd(P, prefix.size(), 70000, zstd_frame(edit, prefix)),
                                     raw(edited.substr(edited.size() - 1000))};
    const Entry e = stored_entry("data/large.bin", edited, 1);
    const std::string patched = "P" + local(e) + edited + tail_of({e});
    expect_rebuilds(delta_for(patched, tail_of({e}), bytes("P") + patch_entry(0, large.size(), pieces)),
                    patched);

    // A frame declaring a small window of its own decodes; the same with a large one is refused below.
    const Entry abc = stored_entry("data/big.bin", "abc");
    const std::string framed = local(abc) + "abc" + tail_of({abc});
    expect_rebuilds(delta_for(framed, tail_of({abc}),
                              patch_entry(0, big.size(), {zstd(0, 0, 3, frame_with_window("abc", 20))})),
                    framed);
}

// Entries over the slice size are rebuilt in parts on several threads while the output is hashed in
// order: the pool's path, also run under ThreadSanitizer.
TEST_F(DeltaRebuild, LargeEntriesRebuildOnSeveralThreads) {
    const std::string video = noise(40 << 20, 3);
    write_file(game / "data" / "video.bik", video);
    write_file(game / "data" / "world.bik", video);
    std::string world = video.substr(0, 30 << 20) + noise(1000, 4) + video.substr(30 << 20);
    const Entry v = stored_entry("data/video.bik", video, 1);
    const Entry w = stored_entry("data/world.bik", world, 1 + local(v).size() + video.size() + 1);
    const Entry l = deflated_entry("data/lines.txt", lines, deflated(lines).size());
    const std::string tail = tail_of({v, w, l});
    const std::string package =
        "A" + local(v) + video + "B" + local(w) + world + local(l) + deflated(lines) + tail;
    const std::string delta = delta_for(
        package, tail,
        bytes("A") + copy_entry(0) + bytes("B") +
            patch_entry(1, video.size(),
                        {copy(0, 30 << 20), raw(world.substr(30 << 20, 1000)), copy(30 << 20, 10 << 20)}) +
            copy_entry(2, 1));
    for (int round = 0; round < 3; ++round) expect_rebuilds(delta, package);

    // A changed byte in the copied file is found by the package's digest, after parts ran on all threads.
    std::string changed = video;
    changed[(35 << 20) + 7] ^= 1;
    write_file(game / "data" / "video.bik", changed);
    auto refused = apply(delta, target_of(package));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("differs"), std::string::npos) << refused.error();
}

// A changed installed file stops the rebuild at its entry: the size or CRC-32 of what it made.
TEST_F(DeltaRebuild, RefusesAChangedInstalledFileAtItsEntry) {
    std::string changed = big;
    changed[100] ^= 1;
    write_file(game / "data" / "big.bin", changed);
    auto refused = apply(honest(), target_of(full()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("\"data/big.bin\" differs"), std::string::npos) << refused.error();
}

struct Hostile {
    const char* name;
    std::function<std::string(const DeltaRebuild&)> delta;
    std::string reason;                                                 // part of the refusal's text
    bool writes_nothing;                                                // refused before the output exists
    std::function<std::string(const DeltaRebuild&)> package = nullptr;  // the feed's full package; full()
};

// `count` entries, all made from data/big.bin, and the package they would make.
std::string copies_tail(const DeltaRebuild& f, int count) {
    std::vector<Entry> entries(count, f.big_entry());
    return tail_of(entries);
}
Rec copies(int count) {
    Rec records;
    for (int i = 0; i < count; ++i) records = records + copy_entry(i);
    return records;
}
std::string copies_package(const DeltaRebuild& f, int count) {
    std::string package;
    for (int i = 0; i < count; ++i) package += local(f.big_entry()) + f.big;
    return package + copies_tail(f, count);
}
// The package of one entry named `name` made from the installed data/big.bin's content.
std::string named_tail(const DeltaRebuild& f, std::string_view name) {
    return tail_of({stored_entry(name, f.big)});
}
std::string named_package(const DeltaRebuild& f, std::string_view name) {
    return local(stored_entry(name, f.big)) + f.big + named_tail(f, name);
}
std::string with_base_name(const DeltaRebuild& f, std::string_view name) {
    return delta_for(named_package(f, name), named_tail(f, name), copy_entry(0));
}
std::string ones(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}
// A package of one stored entry of `content` in data/big.bin's place, and its tail.
std::string one_tail(std::string_view content) {
    return tail_of({stored_entry("data/big.bin", content)});
}
std::string one_package(std::string_view content) {
    return local(stored_entry("data/big.bin", content)) + std::string(content) + one_tail(content);
}
std::string tiny_pieces_tail() {
    std::vector<Entry> entries(64, stored_entry("data/large.bin", ones(3)));
    return tail_of(entries);
}
std::string tiny_pieces_package() {
    std::string package;
    for (int i = 0; i < 64; ++i) package += local(stored_entry("data/large.bin", ones(3))) + ones(3);
    return package + tiny_pieces_tail();
}

const std::vector<Hostile>& hostile_deltas() {
    static const std::vector<Hostile> rows = {
        {"one installed file copied 100 times, its header claiming the lot",
         [](const DeltaRebuild& f) {
             const std::string claimed = copies_package(f, 100);
             return file(Head{.sha256 = sha256_bytes(claimed), .size = claimed.size()}, copies_tail(f, 100),
                         copies(100));
         },
         "the full package has", true},
        {"one installed file copied 100 times under the full package's header",
         [](const DeltaRebuild& f) { return delta_for(f.full(), copies_tail(f, 100), copies(100)); },
         "too long", true},
        {"a literal past the full size",
         [](const DeltaRebuild& f) { return delta_for(f.full(), "", bytes(f.full() + "x")); }, "too long",
         true},
        {"data past the full size",
         [](const DeltaRebuild& f) { return delta_for(f.full(), "", carried(f.full() + "x")); }, "too long",
         true},
        {"a zero-length literal",
         [](const DeltaRebuild& f) { return delta_for(f.full(), f.tail(), bytes("") + f.honest_records()); },
         "makes no bytes", true},
        {"zero-length data",
         [](const DeltaRebuild& f) {
             return delta_for(f.full(), f.tail(), carried("") + f.honest_records());
         },
         "makes no bytes", true},
        {"a zero-length entry",
         [](const DeltaRebuild& f) {
             return delta_for(f.full(),
                              tail_of({stored_entry("data/empty", ""), f.big_entry(), f.lines_entry()}),
                              bytes("HEAD") + copy_entry(0) + copy_entry(1) + copy_entry(2, 1));
         },
         "makes no bytes", true},
        {"a zero-length patch piece",
         [](const DeltaRebuild& f) {
             return delta_for(one_package("x"), one_tail("x"),
                              patch_entry(0, f.big.size(), {raw(""), raw("x")}));
         },
         "makes no bytes", true, [](const DeltaRebuild&) { return one_package("x"); }},
        {"one literal record per byte",
         [](const DeltaRebuild&) {
             Rec records;
             for (char c : ones(8192)) records = records + bytes(std::string(1, c));
             return delta_for(ones(8192), "", records);
         },
         "records", true, [](const DeltaRebuild&) { return ones(8192); }},
        {"one patch piece per byte",
         [](const DeltaRebuild& f) {
             std::vector<Rec> pieces;
             for (char c : ones(64)) pieces.push_back(raw(std::string(1, c)));
             return delta_for(one_package(ones(64)), one_tail(ones(64)),
                              patch_entry(0, f.big.size(), pieces));
         },
         "too many pieces", true, [](const DeltaRebuild&) { return one_package(ones(64)); }},
        {"tiny pieces that each load the largest prefix",
         [](const DeltaRebuild&) {
             Rec records;
             for (int i = 0; i < 64; ++i) {
                 std::vector<Rec> pieces;
                 for (char c : ones(3))
                     pieces.push_back(zstd(0, DELTA_MAX_PREFIX, 1, frame_with_window(std::string(1, c), 10)));
                 records = records + patch_entry(i, DELTA_MAX_PREFIX, pieces);
             }
             return delta_for(tiny_pieces_package(), tiny_pieces_tail(), records);
         },
         "work", true, [](const DeltaRebuild&) { return tiny_pieces_package(); }},
        {"a copy outside its base file",
         [](const DeltaRebuild& f) {
             return delta_for(one_package("abc"), one_tail("abc"),
                              patch_entry(0, f.big.size(), {copy(f.big.size() - 1, 3)}));
         },
         "outside its base file", true, [](const DeltaRebuild&) { return one_package("abc"); }},
        {"an entry used twice",
         [](const DeltaRebuild& f) {
             return delta_for(f.full(), f.tail(), bytes("HEAD") + copy_entry(0) + copy_entry(0));
         },
         "already used", true},
        {"an entry the central directory does not have",
         [](const DeltaRebuild& f) { return delta_for(f.full(), f.tail(), bytes("HEAD") + copy_entry(2)); },
         "names no central directory entry", true},
        {"a central directory entry cut short",
         [](const DeltaRebuild& f) {
             return delta_for(f.full(), central(f.big_entry()).substr(0, 40), bytes("HEAD"));
         },
         "damaged central directory", true},
        {"another target version",
         [](const DeltaRebuild& f) {
             return file(Head{.target = "1.6.0", .sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         f.tail(), f.honest_records());
         },
         "brings", true},
        {"another target size",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size() - 1}, f.tail(),
                         f.honest_records());
         },
         "the full package has", true},
        {"another target digest",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes("another"), .size = f.full().size()}, f.tail(),
                         f.honest_records());
         },
         "SHA-256", true},
        {"another base version",
         [](const DeltaRebuild& f) {
             return file(Head{.base = "1.3.0", .sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         f.tail(), f.honest_records());
         },
         "starts from", true},
        {"an earlier format version",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size(), .magic = "ZVDELTA3"},
                         f.tail(), f.honest_records());
         },
         "format version 3", true},
        {"metadata declared larger than the bound",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size()}, f.tail(),
                         f.honest_records(), DELTA_MAX_METADATA + 1);
         },
         "metadata is over", true},
        {"metadata that decodes to another size",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size()}, f.tail(),
                         f.honest_records(), 100);
         },
         "metadata's size differs", true},
        {"base file AUX", [](const DeltaRebuild& f) { return with_base_name(f, "AUX"); }, "name refused",
         true, [](const DeltaRebuild& f) { return named_package(f, "AUX"); }},
        {"base file COM1", [](const DeltaRebuild& f) { return with_base_name(f, "data/COM1"); },
         "name refused", true, [](const DeltaRebuild& f) { return named_package(f, "data/COM1"); }},
        {"base file NUL", [](const DeltaRebuild& f) { return with_base_name(f, "NUL"); }, "name refused",
         true, [](const DeltaRebuild& f) { return named_package(f, "NUL"); }},
        {"base file data/nul.txt", [](const DeltaRebuild& f) { return with_base_name(f, "data/nul.txt"); },
         "name refused", true, [](const DeltaRebuild& f) { return named_package(f, "data/nul.txt"); }},
        {"base file above the game folder",
         [](const DeltaRebuild& f) { return with_base_name(f, "data/../../outside.bin"); }, "name refused",
         true, [](const DeltaRebuild& f) { return named_package(f, "data/../../outside.bin"); }},
        {"base file by an absolute path",
         [](const DeltaRebuild& f) { return with_base_name(f, "/etc/passwd"); }, "name refused", true,
         [](const DeltaRebuild& f) { return named_package(f, "/etc/passwd"); }},
        {"base file by a drive", [](const DeltaRebuild& f) { return with_base_name(f, "C:/data/big.bin"); },
         "name refused", true, [](const DeltaRebuild& f) { return named_package(f, "C:/data/big.bin"); }},
        {"base file with a backslash",
         [](const DeltaRebuild& f) { return with_base_name(f, "data\\big.bin"); }, "name refused", true,
         [](const DeltaRebuild& f) { return named_package(f, "data\\big.bin"); }},
        {"a frame declaring a 32 MiB window",
         [](const DeltaRebuild& f) {
             return delta_for(one_package("abc"), one_tail("abc"),
                              patch_entry(0, f.big.size(), {zstd(0, 0, 3, frame_with_window("abc", 25))}));
         },
         "window", true, [](const DeltaRebuild&) { return one_package("abc"); }},
        {"a deflated entry declaring fewer packed bytes than it makes",
         [](const DeltaRebuild& f) {
             const std::string pad(deflated(f.big).size() - 100, 'p');
             const Entry e = deflated_entry("data/big.bin", f.big, pad.size());
             return delta_for(local(e) + pad + tail_of({e}), tail_of({e}), copy_entry(0, 1));
         },
         "more bytes than it declares", false,
         [](const DeltaRebuild& f) {
             const std::string pad(deflated(f.big).size() - 100, 'p');
             const Entry e = deflated_entry("data/big.bin", f.big, pad.size());
             return local(e) + pad + tail_of({e});
         }},
        {"cut in its header", [](const DeltaRebuild& f) { return f.honest().substr(0, 30); }, "", true},
        {"cut in the middle",
         [](const DeltaRebuild& f) { return f.honest().substr(0, f.honest().size() / 2); }, "", true},
        {"cut before its last byte",
         [](const DeltaRebuild& f) {
             const std::string whole =
                 delta_for(f.full(), f.tail(), carried("HEAD") + copy_entry(0) + copy_entry(1, 1));
             return whole.substr(0, whole.size() - 1);
         },
         "ends early", true},
        {"bytes after its end", [](const DeltaRebuild& f) { return f.honest() + "x"; }, "after the end",
         true},
    };
    return rows;
}

TEST_F(DeltaRebuild, RefusesHostileDeltasBeforeWritingMoreThanThePackage) {
    for (const Hostile& row : hostile_deltas()) {
        SCOPED_TRACE(row.name);
        const std::string package = row.package ? row.package(*this) : full();
        std::uint64_t written = 0;
        auto result = apply(row.delta(*this), target_of(package), &written);
        ASSERT_FALSE(result) << "rebuilt";
        EXPECT_NE(result.error().find(row.reason), std::string::npos) << result.error();
        EXPECT_LE(written, package.size());
        if (row.writes_nothing) {
            EXPECT_FALSE(fs::exists(out)) << "refused only after writing";
        }
    }
}

#ifndef _WIN32
// Base files are read only as regular files inside the game folder.
TEST_F(DeltaRebuild, ReadsNoLinkDeviceOrPipeAsABaseFile) {
    write_file(temp.path() / "outside" / "big.bin", big);
    fs::create_symlink(game / "data" / "big.bin", game / "data" / "link.bin");
    fs::create_symlink(temp.path() / "outside", game / "linked");
    ASSERT_EQ(::mkfifo((game / "data" / "pipe").c_str(), 0600), 0);
    for (const char* name : {"data/link.bin", "linked/big.bin", "data/pipe"}) {
        SCOPED_TRACE(name);
        std::uint64_t written = 0;
        const std::string package = named_package(*this, name);
        auto result = apply(with_base_name(*this, name), target_of(package), &written);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("not a regular file"), std::string::npos) << result.error();
        EXPECT_LE(written, full().size());
    }
}
#endif

// The download step with a delta: the reason of a refusal comes back, the full package is fetched in
// the same call, and neither the delta nor a partial rebuild stays behind.
class DeltaDownload : public DeltaRebuild {
public:
    fs::path root = temp.path() / "root";

    struct Source : UpdateSource {
        std::map<std::string, std::string> files;
        std::vector<std::string> fetched;
        bool throw_on_delta = false;
        std::optional<Feed> feed() override { return Feed{}; }
        DownloadResult download(const Asset& asset, const fs::path& local_path, const ProgressFn*) override {
            fetched.push_back(asset.file_name);
            if (throw_on_delta && asset.type == "delta") {
                write_file(local_path, "half a delta");
                throw std::bad_alloc();
            }
            write_file(local_path, files.at(asset.file_name));
            return {};
        }
    };
    std::shared_ptr<Source> source = std::make_shared<Source>();

    void SetUp() override {
        DeltaRebuild::SetUp();
        write_file(root / ".portable", "");
        fs::rename(game, root / "game");
        game = root / "game";
        write_file(game / "install.json", record_json("ZorvanTest", "1.4.0", "Zorvan"));
        write_file(game / "Zorvan", "launcher", true);
    }

    Asset asset(const std::string& type, const std::string& file_name, const std::string& bytes) {
        source->files[file_name] = bytes;
        return Asset{"ZorvanTest", "1.5.0", type,        file_name, "", test::sha256_hex(bytes),
                     "",           "",      bytes.size()};
    }
    // Downloads with `delta` as the feed's delta; why it was refused, empty when it was used.
    std::string download(const std::string& delta) {
        const Asset target = asset("full", "ZorvanTest-1.5.0-full.nupkg", full());
        UpdateInfo update{target,
                          *parse_semver("1.5.0"),
                          {DeltaStep{asset("delta", "ZorvanTest-1.5.0-delta_1.4.0.nupkg", delta), target}}};
        auto manager = UpdateManager::create(source, game / "Zorvan");
        EXPECT_TRUE(manager);
        std::string refused;
        auto downloaded = manager->download_update(update, nullptr, &refused);
        EXPECT_TRUE(downloaded) << downloaded.error().detail;
        // Only the full package remains, with its own bytes.
        std::vector<std::string> left;
        for (const auto& item : fs::directory_iterator(root / "packages"))
            left.push_back(item.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"ZorvanTest-1.5.0-full.nupkg"});
        EXPECT_TRUE(read_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg") == full());
        return refused;
    }
};

TEST_F(DeltaDownload, UsesAnHonestDeltaAlone) {
    EXPECT_EQ(download(honest()), "");
    EXPECT_EQ(source->fetched, std::vector<std::string>{"ZorvanTest-1.5.0-delta_1.4.0.nupkg"});
}

TEST_F(DeltaDownload, FallsBackToTheFullPackageAndSaysWhy) {
    const std::string claimed = copies_package(*this, 100);
    const std::string hostile = file(Head{.sha256 = sha256_bytes(claimed), .size = claimed.size()},
                                     copies_tail(*this, 100), copies(100));
    EXPECT_NE(download(hostile).find("the full package has"), std::string::npos);
    EXPECT_EQ(source->fetched.size(), 2u);
}

TEST_F(DeltaDownload, DoesNotFetchADeltaNoSmallerThanThePackage) {
    EXPECT_NE(download(honest() + std::string(full().size(), 'x')).find("not smaller"), std::string::npos);
    EXPECT_EQ(source->fetched, std::vector<std::string>{"ZorvanTest-1.5.0-full.nupkg"});
}

TEST_F(DeltaDownload, FallsBackWhenTheDeltaStepThrows) {
    source->throw_on_delta = true;
    EXPECT_NE(download(honest()).find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace zorvan::framework
