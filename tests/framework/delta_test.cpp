// The delta reader against deltas written here field by field, independently of the release tool:
// honest ones rebuild byte for byte what the package writer makes of the same entries, hostile but
// well-formed ones are refused with their reason before more than the full package is written, and
// the download step falls back to the full package.
#include "framework/delta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>

#include "framework/hex.hpp"
#include "framework/manager.hpp"
#include "framework/package_writer.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

namespace fs = std::filesystem;
using framework_test::record_json;
using framework_test::TempDir;
using test::read_file;
using test::write_file;

// The constant is 64-bit so that products such as 4 * MiB and the offsets built from them match
// the std::uint64_t parameters of the piece helpers.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// mt19937 yields the same sequence for a seed on every platform, so the same size and seed give
// the same bytes wherever a test asks for them. Random bytes hardly compress, so an entry made of
// them stays about its own size in the package.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Little-endian in exactly `width` bytes: number(258, 4) gives 02 01 00 00. Higher bytes of a
// value too wide for the field are dropped silently.
std::string number(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}
// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// AC 02. Zero skips the loop and still writes one byte, so a field is never empty.
std::string varint(std::uint64_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
    return out + static_cast<char>(value);
}
// Strings of the header carry a fixed four-byte length. Names inside the metadata use a varint
// length instead, so the two forms are not interchangeable.
std::string text(std::string_view value) {
    return number(value.size(), 4) + std::string(value);
}
// The header holds the digest as 32 raw bytes while the helper returns hex, so it is converted
// here.
std::string sha256_bytes(std::string_view data) {
    std::string bytes(32, '\0');
    EXPECT_TRUE(from_hex(test::sha256_hex(data), {reinterpret_cast<unsigned char*>(bytes.data()), 32}));
    return bytes;
}

// A piece of a patched or new entry: its metadata bytes and the data it takes from the data section.
struct Rec {
    std::string meta, data;
};
// The tag 0, then the offset in the base file and the length: copy(4096, 3) is the bytes 00 80 20
// 03.
Rec copy(std::uint64_t offset, std::uint64_t n) {
    return {std::string(1, '\0') + varint(offset) + varint(n), ""};
}
// The tag 2 and a length; the bytes themselves go to the data section unchanged.
Rec raw(std::string_view b) {
    return {std::string(1, '\2') + varint(b.size()), std::string(b)};
}
// The tag 1, the range of the base file that serves as the decoder's prefix, the length the frame
// decodes to and the length of the frame itself. Nothing here checks these numbers against the
// frame, which lets a test write any combination of them.
Rec zstd(std::uint64_t prefix_offset, std::uint64_t prefix_length, std::uint64_t length,
         std::string_view frame) {
    return {std::string(1, '\1') + varint(prefix_offset) + varint(prefix_length) + varint(length) +
                varint(frame.size()),
            std::string(frame)};
}
// `target` compressed against `prefix` as the release tool does.
std::string zstd_frame(std::string_view target, std::string_view prefix) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // A window of 2^24 bytes, 16 MiB, lets matches reach back across the whole 3 MiB prefix the
    // rebuild test uses.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, 24);
    // zstd only references the prefix and applies it to the next frame alone, so its bytes must
    // stay alive until the compression below has finished. The decoder needs the very same bytes
    // again.
    ZSTD_CCtx_refPrefix(context.get(), prefix.data(), prefix.size());
    // The bound is the worst case for this input size, so compression cannot run out of room; the
    // string is then cut to the size really used.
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
    // The frame header descriptor. All bits clear means no content size, no checksum, no
    // dictionary and a window byte to follow. It is appended as a char because a zero inside the
    // literal above would end that string.
    frame += '\0';
    // The upper five bits hold the window's exponent above 2^10 and the lower three a fraction,
    // left at zero. A window_log of 20 gives 0x50, which is 1 MiB, and 25 gives 0x78, which is 32
    // MiB.
    frame += static_cast<char>((window_log - 10) << 3);
    // The block header is three little-endian bytes: bit 0 marks the last block, bits 1 and 2 give
    // the type, zero for raw, and the size starts at bit 3. For "abc" that is 1 | 24 = 25, written
    // 19 00 00.
    frame += number(1 | (content.size() << 3), 3);
    return frame + std::string(content);
}

// One entry of the target package as the delta describes it, and the content the package holds.
struct Row {
    std::string name;
    std::uint8_t kind = 1;  // low bits: 0 folder, 1 same, 2 moved, 3 patch, 4 new; 0x10 deflated
    std::uint32_t mode = 0644;
    std::string details;   // its source's fields after the columns
    std::string data;      // what it takes from the data section
    std::string content;   // what the package holds
    std::optional<std::uint64_t> shared;  // front-coding as written, when not the honest one
};
// The name is taken as given: the caller supplies the trailing slash, and one of the refused
// deltas leaves it out on purpose.
Row folder(std::string name) {
    return {std::move(name), 0, 0755, "", "", "", {}};
}
// The kind alone names the source, the installed file under the entry's own name, so only the
// deflate bit 0x10 varies.
Row same(std::string name, std::string content, bool deflate = false) {
    return {std::move(name), static_cast<std::uint8_t>(deflate ? 0x11 : 0x01), 0644, "", "", std::move(content), {}};
}
// The one field after the columns is the base file's name behind a varint length: "data/big.bin"
// is written as the byte 12 and its twelve characters.
Row moved(std::string name, std::string_view base, std::string content, bool deflate = false) {
    return {std::move(name), static_cast<std::uint8_t>(deflate ? 0x12 : 0x02), 0644, varint(base.size()) + std::string(base),
            "", std::move(content), {}};
}
// Writes the entry's size, the number of pieces and the pieces' metadata, and appends their data
// to `data`. Both follow the order of the pieces, as nothing in the metadata gives a position in
// the data section.
std::string pieces_of(std::uint64_t size, const std::vector<Rec>& pieces, std::string& data) {
    std::string meta = varint(size) + varint(pieces.size());
    for (const Rec& piece : pieces) {
        meta += piece.meta;
        data += piece.data;
    }
    return meta;
}
// Pieces against the installed file of the entry's own name (or `base`) of `base_size` bytes.
Row patched(std::string name, std::uint64_t base_size, std::string content, const std::vector<Rec>& pieces,
            std::string_view base = "", bool deflate = false) {
    Row row{std::move(name), static_cast<std::uint8_t>(deflate ? 0x13 : 0x03), 0644, "", "", std::move(content), {}};
    // The size must come from row.content, because the parameter was moved from on the line above.
    // base_size is the size the delta claims for its base file, and the reader compares it with
    // the installed one.
    row.details = varint(base.size()) + std::string(base) + varint(base_size) +
                  pieces_of(row.content.size(), pieces, row.data);
    return row;
}
// Unlike a patched entry, a new one writes neither a base name nor a base size, so its details
// start directly with the size and the piece count. Its mode of 0755 differs from the 0644 of the
// other file rows, which makes the mode column carry more than one value for files.
Row fresh(std::string name, std::string content, const std::vector<Rec>& pieces, bool deflate = false) {
    Row row{std::move(name), static_cast<std::uint8_t>(deflate ? 0x14 : 0x04), 0755, "", "", std::move(content), {}};
    row.details = pieces_of(row.content.size(), pieces, row.data);
    return row;
}

// The metadata column by column: count, front-coded names, kinds, modes, then each source's fields.
std::string metadata_of(const std::vector<Row>& rows) {
    std::string out = varint(rows.size()), suffixes, kinds, modes, details;
    // A view into the rows' own names, valid because the rows outlive the loop and are not changed
    // in it.
    std::string_view previous;
    for (const Row& row : rows) {
        std::size_t shared = 0;
        while (shared < previous.size() && shared < row.name.size() && previous[shared] == row.name[shared])
            ++shared;
        // An override replaces the shared length only. The suffix and its length still follow the
        // honest count, so the one wrong number is what the reader has to catch.
        const std::uint64_t written = row.shared.value_or(shared);
        out += varint(written) + varint(row.name.size() - shared);
        suffixes += row.name.substr(shared);
        kinds += static_cast<char>(row.kind);
        modes += varint(row.mode);
        details += row.details;
        previous = row.name;
    }
    return out + suffixes + kinds + modes + details;
}

// The whole file: header, the metadata as one zstd frame, the data.
struct Head {
    std::string base = "1.4.0", target = "1.5.0", sha256;
    std::uint64_t size = 0;
    std::string magic = "ZVDELTA5";
};
// The header is the magic, both versions, the target's raw digest and size, then the size of the
// metadata frame and the size it decodes to, each in eight bytes. `declared_metadata` replaces the
// last of these alone, leaving the frame intact.
std::string file(const Head& head, const std::string& metadata, const std::string& data,
                 std::optional<std::uint64_t> declared_metadata = std::nullopt) {
    std::string frame(ZSTD_compressBound(metadata.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), metadata.data(), metadata.size(), 3));
    return head.magic + text(head.base) + text(head.target) + head.sha256 + number(head.size, 8) +
           number(frame.size(), 8) + number(declared_metadata.value_or(metadata.size()), 8) + frame + data;
}
// The data of all rows follows in row order without lengths or separators. The metadata must
// therefore account for each byte, and a missing or extra byte at the end can be noticed.
std::string data_of(const std::vector<Row>& rows) {
    std::string data;
    for (const Row& row : rows) data += row.data;
    return data;
}

// What the package writer makes of the rows' entries: the bytes every rebuild must equal.
std::string package_of(const std::vector<Row>& rows) {
    std::vector<PackageWriteEntry> entries;
    for (const Row& row : rows) {
        PackageWriteEntry& entry = entries.emplace_back();
        entry.name = row.name;
        entry.mode = row.mode;
        entry.deflate = (row.kind & 0x10) != 0;
        // A folder has only a name and a mode; size and content stay at their defaults.
        if ((row.kind & 0x0f) == 0) continue;
        entry.size = row.content.size();
        entry.content = memory_content(row.content);
    }
    TempDir temp;
    const fs::path out = temp.path() / "package.zip";
    auto written = write_package(out, entries, {});
    EXPECT_TRUE(written) << written.error();
    // The file is read into memory before `temp` goes out of scope.
    return read_file(out);
}

// A delta of `rows` for the package they make (or `package`).
std::string delta_for(const std::vector<Row>& rows, const std::string& package) {
    // The header's digest and size are those of `package`, which need not be what the rows make. A
    // mismatch is how a test lets a delta pass the header's checks and fail on its entries.
    return file(Head{.sha256 = sha256_bytes(package), .size = package.size()}, metadata_of(rows), data_of(rows));
}
std::string delta_for(const std::vector<Row>& rows) {
    return delta_for(rows, package_of(rows));
}

// What the feed says of the full package. apply_delta compares the delta's header with this, and
// the version here is the default target in Head.
DeltaTarget target_of(std::string_view full) {
    return DeltaTarget{"1.5.0", full.size(), test::sha256_hex(full)};
}

class DeltaRebuild : public ::testing::Test {
public:
    // Declared before the paths because members are initialised in order and the paths below are
    // built from it.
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
        // Exactly the largest prefix a piece may name, so a piece can use the whole file as its
        // prefix. The rebuild test also reads it up to 5 MiB.
        write_file(game / "data" / "large.bin", noise(DELTA_MAX_PREFIX, 5));
        fs::create_directories(out.parent_path());
    }

    // Rebuilds `delta` for `target`; the output's size afterwards (0 when it was never created).
    std::expected<std::string, std::string> apply(const std::string& delta, const DeltaTarget& target,
                                                  std::uint64_t* written = nullptr) {
        write_file(delta_file, delta);
        std::error_code ignored;
        // An output left by an earlier call in the same test would otherwise look like something
        // this call had written.
        fs::remove(out, ignored);
        auto result = apply_delta(delta_file, game, "1.4.0", target, out);
        if (written) *written = fs::exists(out) ? fs::file_size(out) : 0;
        return result;
    }
    void expect_rebuilds(const std::string& delta, const std::string& full) {
        // On success the result holds the digest the reader reports, on failure the reason as
        // text. The digest is checked first and the written file after it, so a right report over
        // wrong bytes would still fail.
        auto digest = apply(delta, target_of(full));
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, test::sha256_hex(full));
        // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of binary
        // data.
        EXPECT_TRUE(read_file(out) == full) << "not byte for byte";
    }
    // The package is made twice, once for the digest in the delta's header and once for the
    // comparison, so the package writer has to give the same bytes for the same entries.
    void expect_rebuilds(const std::vector<Row>& rows) { expect_rebuilds(delta_for(rows), package_of(rows)); }

    // An honest package: a folder, a stored and a deflated file unchanged, one moved, one new.
    std::vector<Row> honest_rows() const {
        return {folder("data/"), same("data/big.bin", big), same("data/lines.txt", lines, true),
                moved("data/moved/big.bin", "data/big.bin", big), fresh("data/new.txt", "new\n", {raw("new\n")}),
                fresh("data/empty", "", {})};
    }
    std::string full() const { return package_of(honest_rows()); }
    std::string honest() const { return delta_for(honest_rows()); }
};

TEST_F(DeltaRebuild, HonestDeltasRebuildByteForByte) {
    expect_rebuilds(honest_rows());

    // A patched entry as the release tool writes one: bytes inserted near its start, a block moved,
    // an edit decoded against the base around it inside its own chunk, and raw bytes appended.
    const std::string large = read_file(game / "data" / "large.bin");
    const std::string inserted = noise(1000, 2);
    // The layout is base bytes 0 to 4096, 1000 new bytes, the base's MiB from 4 to 5 MiB, then the
    // base from 4096 to 4 MiB. In that last stretch a base offset b lands at b + 1 MiB + 1000.
    std::string edited = large.substr(0, 4096) + inserted + large.substr(4 << 20, 1 << 20) +
                         large.substr(4096, (4 << 20) - 4096);
    // This place corresponds to base offset 3 MiB. The 70000 bytes end at 4 MiB + 71000, well
    // before the chunk's end at 5 MiB, which matters because a frame may not cross a chunk of its
    // entry.
    const std::uint64_t edit_at = 4 * MiB + 1000;  // inside the fifth chunk, which runs to 5 MiB
    std::string edit = edited.substr(edit_at, 70000);
    // Only 50 of the 70000 bytes differ from the base, so nearly all of the frame can refer to the
    // prefix.
    edit.replace(300, 50, noise(50, 3));
    edited.replace(edit_at, 70000, edit);
    edited += noise(1000, 6);
    // Base bytes 2 to 5 MiB, which surround the edit's place at 3 MiB.
    const std::string prefix = large.substr(2 * MiB, 3 * MiB);
    std::vector<Rec> laid = {copy(0, 4096), raw(inserted), copy(4 << 20, 1 << 20)};
    // The length of the copy between the moved block and the edit: 4 MiB + 1000 less 4096, 1000
    // and 1 MiB leaves 3 MiB - 4096. Starting at base offset 4096, that copy stops exactly at 3
    // MiB.
    const std::uint64_t before_edit = edit_at - (4096 + 1000 + MiB);
    laid.push_back(copy(4096, before_edit));
    laid.push_back(zstd(2 * MiB, prefix.size(), 70000, zstd_frame(edit, prefix)));
    // The base offset just past the edited stretch, 3 MiB + 70000. The next copy runs from there
    // to 4 MiB, where the unmoved part of the base ends.
    const std::uint64_t after = 4096 + before_edit + 70000;
    laid.push_back(copy(after, (4 << 20) - after));
    laid.push_back(raw(edited.substr(edited.size() - 1000)));
    // Checks the arithmetic above: the pieces must add up to the content's size, 5 MiB + 2000,
    // before the reader is blamed for a failure.
    ASSERT_EQ(edited.size(), 4096 + 1000 + MiB + before_edit + 70000 + ((4 << 20) - after) + 1000);
    expect_rebuilds({same("data/big.bin", big), patched("data/large.bin", large.size(), edited, laid)});
    // The same content deflated, and patched from another base file's name.
    expect_rebuilds({patched("data/renamed.bin", large.size(), edited, laid, "data/large.bin", true)});

    // A frame declaring a small window of its own decodes; the same with a large one is refused below.
    expect_rebuilds({fresh("data/abc", "abc", {zstd(0, 0, 3, frame_with_window("abc", 20))})});
    // A folder entry with its own mode and a file entry's mode travel as they are.
    std::vector<Row> modes = {folder("a/"), moved("a/x", "data/big.bin", big)};
    // Neither mode is a default of the row helpers, so a reader that filled in fixed modes would
    // produce other bytes.
    modes[0].mode = 0700;
    modes[1].mode = 0600;
    expect_rebuilds(modes);
}

// Large entries go through the writer's threads, which read several chunks of one entry at once:
// the path run under ThreadSanitizer.
TEST_F(DeltaRebuild, LargeEntriesRebuildOnSeveralThreads) {
    const std::string video = noise(40 << 20, 3);
    write_file(game / "data" / "video.bik", video);
    std::string text_asset;
    while (text_asset.size() < (24 << 20)) text_asset += lines;
    write_file(game / "data" / "world.txt", text_asset);
    // After the 1000 inserted bytes at 30 MiB, everything lies 1000 bytes off its place in the
    // base, so the last copy does not line up with whole MiB of the entry.
    std::string world = video.substr(0, 30 << 20) + noise(1000, 4) + video.substr(30 << 20);
    const std::vector<Row> rows = {
        same("data/video.bik", video),
        patched("data/world.bik", video.size(), world,
                {copy(0, 30 << 20), raw(world.substr(30 << 20, 1000)), copy(30 << 20, 10 << 20)}, "data/video.bik",
                true),
        same("data/world.txt", text_asset, true)};
    // Built once and shared by all rounds, since making a package of this size is slow.
    const std::string package = package_of(rows);
    const std::string delta = delta_for(rows, package);
    // Repeated because the order in which the threads run can differ each time, while the output
    // must not.
    for (int round = 0; round < 3; ++round) expect_rebuilds(delta, package);

    // A changed byte in a copied file is found by the package's digest.
    std::string changed = video;
    // The length stays the same, so a check of the size cannot notice the change. The byte is used
    // twice, by the unchanged video and by the copy of 30 to 40 MiB in the patched entry.
    changed[(35 << 20) + 7] ^= 1;
    write_file(game / "data" / "video.bik", changed);
    auto refused = apply(delta, target_of(package));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("differs"), std::string::npos) << refused.error();
}

// An installed file that changes while it is read is refused at the read, whether it shrank or grew.
TEST_F(DeltaRebuild, RefusesABaseFileWhoseSizeChangedWhileBeingRead) {
    const fs::path file = game / "data" / "big.bin";
    // The expected size is fixed here, when the content is created, and later reads are held to
    // it.
    auto content = installed_file_content(file, "data/big.bin", big.size());
    std::string block(4096, '\0');
    auto span = std::span(reinterpret_cast<unsigned char*>(block.data()), block.size());
    // The last 4096 bytes of a 1 MiB file: a read that ends exactly at the end of the file must
    // succeed.
    ASSERT_TRUE(content->read(MiB - 4096, span));
    EXPECT_EQ(block, big.substr(MiB - 4096));
    // The grown file still has the 4096 bytes asked for, so only a comparison of the file's size
    // can refuse it; a short read would reveal just the shrunken one.
    for (const std::string& now : {big.substr(0, 1000), big + "x"}) {
        write_file(file, now);
        auto refused = content->read(0, span);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("\"data/big.bin\" changed while being read"), std::string::npos)
            << refused.error();
    }
}

// The deltas are functions rather than strings because they need the fixture's files, and so are
// made when the test runs.
struct Hostile {
    const char* name;
    std::function<std::string(const DeltaRebuild&)> delta;
    std::string reason;                                                 // part of the refusal's text
    bool writes_nothing;                                                // refused before the output exists
    // Needed where the delta's header describes a package of its own. Without the matching package
    // the header's digest or size would be refused first, and the intended reason would never be
    // reached.
    std::function<std::string(const DeltaRebuild&)> package = nullptr;  // the feed's full package; full()
};

// `count` entries, all made from data/big.bin.
std::vector<Row> copies(const DeltaRebuild& f, int count) {
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) rows.push_back(moved("copy" + std::to_string(i), "data/big.bin", f.big));
    return rows;
}
// The delta of `rows` under the header of the fixture's full package.
std::string under(const DeltaRebuild& f, const std::vector<Row>& rows) {
    return delta_for(rows, f.full());
}
// Cycles through the alphabet, so ones(3) is "abc" and ones(64) passes through it more than twice.
std::string ones(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}
// One entry named `name` copied whole from the installed file of that name, or from `name` as the
// base of another entry.
std::string same_named(const DeltaRebuild& f, const std::string& name) {
    return delta_for({same(name, f.big)});
}
// The entry's own name is ordinary, which leaves the base name as the only thing to refuse.
std::string moved_from(const DeltaRebuild& f, const std::string& name) {
    return under(f, {moved("data/x.bin", name, f.big)});
}
std::string package_named(const DeltaRebuild& f, const std::string& name) {
    return package_of({same(name, f.big)});
}

// Built once on first use. The functions capture nothing and receive the fixture as an argument,
// so the table holds nothing that belongs to a finished test.
const std::vector<Hostile>& hostile_deltas() {
    static const std::vector<Hostile> rows = {
        {"one installed file copied 100 times, its header claiming the lot",
         [](const DeltaRebuild& f) { return delta_for(copies(f, 100)); }, "the full package has", true},
        {"one installed file copied 100 times under the full package's header",
         [](const DeltaRebuild& f) { return under(f, copies(f, 100)); }, "would grow past", false},
        {"a zero-length patch piece",
         [](const DeltaRebuild& f) {
             // The second piece makes the one byte the entry declares, so the sizes add up and
             // only the empty piece is wrong.
             return under(f, {patched("data/big.bin", f.big.size(), "x", {raw(""), raw("x")})});
         },
         "makes no bytes", true},
        {"a zero-length patch",
         [](const DeltaRebuild& f) { return under(f, {patched("data/big.bin", f.big.size(), "", {})}); },
         "makes no bytes", true},
        {"more entries than the package's size allows",
         [](const DeltaRebuild&) {
             // The target is the 15-byte text itself, and the header agrees with it. That leaves
             // the count of 200 entries against so small a package as the reason.
             std::vector<Row> rows;
             for (int i = 0; i < 200; ++i) rows.push_back(folder("d" + std::to_string(i) + "/"));
             return delta_for(rows, "a small package");
         },
         "entries", true, [](const DeltaRebuild&) { return std::string("a small package"); }},
        {"one patch piece per byte",
         [](const DeltaRebuild& f) {
             std::vector<Rec> pieces;
             for (char c : ones(64)) pieces.push_back(raw(std::string(1, c)));
             return under(f, {patched("data/big.bin", f.big.size(), ones(64), pieces)});
         },
         "too many pieces", true},
        {"tiny pieces that each load the largest prefix",
         [](const DeltaRebuild&) {
             // 100 entries of three frames decode to 300 bytes in all, but each frame asks for a
             // prefix of DELTA_MAX_PREFIX bytes. Each piece is within its limit; the sum is what
             // the reader has to bound.
             std::vector<Row> rows;
             for (int i = 0; i < 100; ++i) {
                 std::vector<Rec> pieces;
                 for (char c : ones(3))
                     pieces.push_back(zstd(0, DELTA_MAX_PREFIX, 1, frame_with_window(std::string(1, c), 10)));
                 rows.push_back(patched("t" + std::to_string(i), DELTA_MAX_PREFIX, ones(3), pieces, "data/large.bin"));
             }
             return delta_for(rows);
         },
         "work", true,
         [](const DeltaRebuild&) {
             // package_of looks only at names, modes, the deflate bit and contents, which are the
             // same here as in the patched rows. The package therefore equals the one in the
             // delta's header, without the cost of building the pieces.
             std::vector<Row> rows;
             for (int i = 0; i < 100; ++i) rows.push_back(same("t" + std::to_string(i), ones(3)));
             return package_of(rows);
         }},
        {"a copy outside its base file",
         [](const DeltaRebuild& f) {
             // Starts on the last byte of the base, so the first byte is inside and the other two
             // are past the end.
             return under(f, {patched("data/big.bin", f.big.size(), "abc", {copy(f.big.size() - 1, 3)})});
         },
         "outside its base file", true},
        {"a new file that copies from a base",
         [](const DeltaRebuild& f) {
             Row row = fresh("data/big.bin", "abc", {});
             // Written by hand: size 3, one piece, and a copy, which a new entry has no base file
             // for.
             row.details = varint(3) + varint(1) + copy(0, 3).meta;
             return under(f, {row});
         },
         "copies from no base", true},
        {"a patch frame crossing a chunk of its entry",
         [](const DeltaRebuild& f) {
             // The entry is 1 MiB + 4 bytes long. The frame covers its last six, two before the
             // chunk's end at 1 MiB and four after it.
             const std::string content = f.big + "tail";
             return under(f, {patched("data/big.bin", f.big.size(), content,
                                       {copy(0, MiB - 2), zstd(0, 0, 6, zstd_frame(content.substr(MiB - 2), ""))})});
         },
         "crosses a chunk", true},
        {"a name front-coded past the previous name's length",
         [](const DeltaRebuild& f) {
             std::vector<Row> rows = {same("data/big.bin", f.big), same("data/big.binx", f.big)};
             // "data/big.bin" has 12 characters, so 13 is the smallest length that goes past it;
             // the honest count would be 12.
             rows[1].shared = 13;
             return under(f, rows);
         },
         "front-coded past the previous name's length", true},
        {"a folder kind for a file name",
         [](const DeltaRebuild& f) { return under(f, {folder("data")}); }, "differs from its name", true},
        {"an unknown entry kind",
         [](const DeltaRebuild& f) {
             Row row = same("data/big.bin", f.big);
             // The first value after the five known kinds.
             row.kind = 0x05;
             return under(f, {row});
         },
         "unknown entry kind", true},
        {"a patched installed file of another size than the delta's base",
         [](const DeltaRebuild& f) {
             // One byte more than the installed file has, though the copy itself would lie inside
             // both.
             return under(f, {patched("data/big.bin", f.big.size() + 1, "abc", {copy(0, 3)})});
         },
         "differs from the delta's base", true},
        {"a missing installed file",
         [](const DeltaRebuild& f) { return under(f, {same("data/gone.bin", f.big)}); }, "is missing", true},
        {"another target version",
         [](const DeltaRebuild& f) {
             // Digest, size and entries are the honest ones, so the version is the single
             // difference from the feed. The header cases below likewise change one field each.
             return file(Head{.target = "1.6.0", .sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()));
         },
         "brings", true},
        {"another target size",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size() - 1},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()));
         },
         "the full package has", true},
        {"a full package of no bytes",
         [](const DeltaRebuild& f) { return delta_for(f.honest_rows(), ""); }, "no bytes", true,
         [](const DeltaRebuild&) { return std::string(); }},
        {"another target digest",
         [](const DeltaRebuild& f) {
             return file(Head{.sha256 = sha256_bytes("another"), .size = f.full().size()},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()));
         },
         "SHA-256", true},
        {"another base version",
         [](const DeltaRebuild& f) {
             return file(Head{.base = "1.3.0", .sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()));
         },
         "starts from", true},
        {"format version 4",
         [](const DeltaRebuild& f) {
             // The rest is laid out as version 5, so the refusal must rest on the magic and come
             // before the fields are read as another version's.
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size(), .magic = "ZVDELTA4"},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()));
         },
         "a delta of format version 4, this launcher reads version 5", true},
        {"metadata declared larger than the bound",
         [](const DeltaRebuild& f) {
             // The frame is the honest small one; only the declared size is over, so the number
             // itself has to be refused.
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()), DELTA_MAX_METADATA + 1);
         },
         "metadata is over", true},
        {"metadata that decodes to another size",
         [](const DeltaRebuild& f) {
             // These rows make 96 bytes of metadata, so 100 is a plausible figure that shows
             // itself wrong only when the frame is decoded.
             return file(Head{.sha256 = sha256_bytes(f.full()), .size = f.full().size()},
                         metadata_of(f.honest_rows()), data_of(f.honest_rows()), 100);
         },
         "metadata's size differs", true},
        {"base file AUX", [](const DeltaRebuild& f) { return same_named(f, "AUX"); }, "name refused", true,
         [](const DeltaRebuild& f) { return package_named(f, "AUX"); }},
        {"base file COM1", [](const DeltaRebuild& f) { return same_named(f, "data/COM1"); }, "name refused",
         true, [](const DeltaRebuild& f) { return package_named(f, "data/COM1"); }},
        {"base file NUL", [](const DeltaRebuild& f) { return moved_from(f, "NUL"); }, "name refused", true},
        {"base file data/nul.txt", [](const DeltaRebuild& f) { return moved_from(f, "data/nul.txt"); },
         "name refused", true},
        {"base file above the game folder",
         [](const DeltaRebuild& f) { return moved_from(f, "data/../../outside.bin"); }, "name refused", true},
        {"base file by an absolute path",
         [](const DeltaRebuild& f) { return same_named(f, "/etc/passwd"); }, "name refused", true,
         [](const DeltaRebuild& f) { return package_named(f, "/etc/passwd"); }},
        {"base file by a drive", [](const DeltaRebuild& f) { return moved_from(f, "C:/data/big.bin"); },
         "name refused", true},
        {"base file with a backslash",
         [](const DeltaRebuild& f) {
             return under(f, {patched("data/x.bin", f.big.size(), "abc", {copy(0, 3)}, "data\\big.bin")});
         },
         "name refused", true},
        {"a frame declaring a 32 MiB window",
         [](const DeltaRebuild& f) {
             // The same piece as the accepted one in the rebuild test, with the exponent raised
             // from 20 to 25. The content is still three bytes, so it is the declared window that
             // counts.
             return under(f, {fresh("data/abc", "abc", {zstd(0, 0, 3, frame_with_window("abc", 25))})});
         },
         "window", true},
        {"cut in its header", [](const DeltaRebuild& f) { return f.honest().substr(0, 30); }, "", true},
        {"cut in the middle",
         [](const DeltaRebuild& f) { return f.honest().substr(0, f.honest().size() / 2); }, "", true},
        {"cut before its last byte",
         [](const DeltaRebuild& f) { return f.honest().substr(0, f.honest().size() - 1); }, "ends early", true},
        {"bytes after its end", [](const DeltaRebuild& f) { return f.honest() + "x"; }, "after the end",
         true},
    };
    return rows;
}

TEST_F(DeltaRebuild, RefusesHostileDeltasBeforeWritingMoreThanThePackage) {
    for (const Hostile& row : hostile_deltas()) {
        SCOPED_TRACE(row.name);
        const std::string package = row.package ? row.package(*this) : full();
        // Filled by apply with the size of whatever output exists after the refusal.
        std::uint64_t written = 0;
        auto result = apply(row.delta(*this), target_of(package), &written);
        ASSERT_FALSE(result) << "rebuilt";
        EXPECT_NE(result.error().find(row.reason), std::string::npos) << result.error();
        // This matters for the case that is refused while writing, the 100 copies under the full
        // package's header: its output may have begun but must not outgrow the package.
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
    // The link leads to an ordinary file inside the game folder with the right content, so being a
    // link is the only ground for refusal.
    fs::create_symlink(game / "data" / "big.bin", game / "data" / "link.bin");
    // Here the last part of the path is a regular file and the link is a folder above it, so a
    // check of the final name alone would miss it.
    fs::create_symlink(temp.path() / "outside", game / "linked");
    // Opening a pipe for reading blocks until someone opens it for writing, so a reader that
    // simply opened it would hang here.
    ASSERT_EQ(::mkfifo((game / "data" / "pipe").c_str(), 0600), 0);
    for (const char* name : {"data/link.bin", "linked/big.bin", "data/pipe"}) {
        SCOPED_TRACE(name);
        // Each name is tried as the entry's own name and as the base of another entry, each with
        // the package its header describes.
        const std::pair<std::string, std::string> deltas[] = {{same_named(*this, name), package_named(*this, name)},
                                                              {moved_from(*this, name), full()}};
        for (const auto& [delta, package] : deltas) {
            std::uint64_t written = 0;
            auto result = apply(delta, target_of(package), &written);
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find("not a regular file"), std::string::npos) << result.error();
            EXPECT_FALSE(fs::exists(out));
        }
    }
}
#endif

// The download step with a delta: the reason of a refusal comes back, the full package is fetched in
// the same call, and neither the delta nor a partial rebuild stays behind.
class DeltaDownload : public DeltaRebuild {
public:
    fs::path root = temp.path() / "root";

    // Stands in for the server: it hands out the registered bytes and notes each request, so a
    // test can tell which packages were fetched and in what order.
    struct Source : UpdateSource {
        std::map<std::string, std::string> files;
        std::vector<std::string> fetched;
        bool throw_on_delta = false;
        std::optional<Feed> feed() override { return Feed{}; }
        DownloadResult download(const Asset& asset, const fs::path& local_path, const ProgressFn*) override {
            // Noted before anything can throw, so a failed download is listed too.
            fetched.push_back(asset.file_name);
            if (throw_on_delta && asset.type == "delta") {
                // Part of a file is left behind before the exception, which gives the download
                // step something to clean up.
                write_file(local_path, "half a delta");
                throw std::bad_alloc();
            }
            write_file(local_path, files.at(asset.file_name));
            return {};
        }
    };
    std::shared_ptr<Source> source = std::make_shared<Source>();

    void SetUp() override {
        // The base fixture has to fill the game folder first, as the next lines move it to where
        // the update manager expects an installation.
        DeltaRebuild::SetUp();
        write_file(root / ".portable", "");
        fs::rename(game, root / "game");
        // Must follow the rename, so that the lines below write into the moved folder and do not
        // create the old one again.
        game = root / "game";
        // The recorded version is 1.4.0, the base version in the deltas' headers.
        write_file(game / "install.json", record_json("ZorvanTest", "1.4.0", "Zorvan"));
        write_file(game / "Zorvan", "launcher", true);
    }

    // Registers the bytes with the source and describes them with their true digest and size, so a
    // delta is refused for what it contains and not as a damaged download.
    Asset asset(const std::string& type, const std::string& file_name, const std::string& bytes) {
        source->files[file_name] = bytes;
        return Asset{"ZorvanTest", "1.5.0", type,        file_name, "", test::sha256_hex(bytes),
                     "",           "",      bytes.size()};
    }
    // Downloads with `delta` as the feed's delta; why it was refused, empty when it was used.
    std::string download(const std::string& delta) {
        const Asset target = asset("full", "ZorvanTest-1.5.0-full.nupkg", full());
        // The step pairs the delta with the same full asset that serves as the fallback.
        UpdateInfo update{target,
                          *parse_semver("1.5.0"),
                          {DeltaStep{asset("delta", "ZorvanTest-1.5.0-delta_1.4.0.nupkg", delta), target}}};
        auto manager = UpdateManager::create(source, game / "Zorvan");
        EXPECT_TRUE(manager);
        std::string refused;
        auto downloaded = manager->download_update(update, nullptr, &refused);
        // The update succeeds in every case; a refused delta shows only in `refused`.
        EXPECT_TRUE(downloaded) << downloaded.error().detail;
        // Only the full package remains, with its own bytes.
        std::vector<std::string> left;
        for (const auto& item : fs::directory_iterator(root / "packages"))
            left.push_back(item.path().filename().string());
        // Compared as a whole list, so a leftover delta or partial rebuild fails the test in any
        // of the cases below.
        EXPECT_EQ(left, std::vector<std::string>{"ZorvanTest-1.5.0-full.nupkg"});
        EXPECT_TRUE(read_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg") == full());
        return refused;
    }
};

TEST_F(DeltaDownload, UsesAnHonestDeltaAlone) {
    EXPECT_EQ(download(honest()), "");
    // The full package was never requested, so the file the helper found was rebuilt from the
    // delta.
    EXPECT_EQ(source->fetched, std::vector<std::string>{"ZorvanTest-1.5.0-delta_1.4.0.nupkg"});
}

TEST_F(DeltaDownload, FallsBackToTheFullPackageAndSaysWhy) {
    // Its header claims the package of 100 copies, which differs from the feed's, so it is refused
    // after the download.
    const std::string hostile = delta_for(copies(*this, 100));
    EXPECT_NE(download(hostile).find("the full package has"), std::string::npos);
    // The delta first, then the full package in the same call.
    EXPECT_EQ(source->fetched.size(), 2u);
}

TEST_F(DeltaDownload, DoesNotFetchADeltaNoSmallerThanThePackage) {
    // The padding alone is as long as the full package, so the sizes in the feed are enough to
    // decide, and the extra bytes are never looked at.
    EXPECT_NE(download(honest() + std::string(full().size(), 'x')).find("not smaller"), std::string::npos);
    EXPECT_EQ(source->fetched, std::vector<std::string>{"ZorvanTest-1.5.0-full.nupkg"});
}

TEST_F(DeltaDownload, FallsBackWhenTheDeltaStepThrows) {
    // The exception must not leave the download step: it becomes the reason for the fallback, and
    // the helper checks that the half-written delta is gone.
    source->throw_on_delta = true;
    EXPECT_NE(download(honest()).find("stopped"), std::string::npos);
}

}  // namespace
}  // namespace zorvan::framework
