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
std::string text(std::string_view value) {
    return number(value.size(), 4) + std::string(value);
}
std::string sha256_bytes(std::string_view data) {
    std::string bytes(32, '\0');
    EXPECT_TRUE(from_hex(test::sha256_hex(data), {reinterpret_cast<unsigned char*>(bytes.data()), 32}));
    return bytes;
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

std::string header(std::string_view base, std::string_view target, std::string_view full_sha256,
                   std::uint64_t full_size) {
    return std::string("ZVDELTA3") + text(base) + text(target) + std::string(full_sha256) +
           number(full_size, 8);
}
std::string header_of(std::string_view full) {
    return header("1.4.0", "1.5.0", sha256_bytes(full), full.size());
}
const std::string END(1, '\0');

std::string literal(std::string_view bytes) {
    return std::string(1, '\1') + number(bytes.size(), 8) + std::string(bytes);
}
// An entry copied whole from `base_name`, stored, or deflated when `packed` is given.
std::string copy_entry(std::string_view base_name, std::string_view content,
                       std::optional<std::uint64_t> packed = std::nullopt) {
    return std::string(1, '\2') + text(base_name) + std::string(1, packed ? '\x08' : '\0') +
           std::string(1, packed ? '\1' : '\0') + number(content.size(), 8) +
           number(packed.value_or(content.size()), 8) + sha256_bytes(content) + std::string(1, '\0') +
           text(base_name);
}
// A stored entry patched from `base_name` (of `base_size` bytes) by `pieces`.
std::string patch_entry(std::string_view base_name, std::uint64_t base_size, std::string_view content,
                        const std::vector<std::string>& pieces) {
    std::string record = std::string(1, '\2') + text(base_name) + std::string(2, '\0') +
                         number(content.size(), 8) + number(content.size(), 8) + sha256_bytes(content) +
                         std::string(1, '\1') + text(base_name) + number(base_size, 8) +
                         number(pieces.size(), 4);
    for (const std::string& piece : pieces) record += piece;
    return record;
}
std::string same(std::uint64_t n) {
    return std::string(1, '\0') + number(n, 8);
}
std::string raw(std::string_view bytes) {
    return std::string(1, '\2') + number(bytes.size(), 8) + std::string(bytes);
}
std::string zstd(std::uint64_t prefix_offset, std::uint64_t prefix_length, std::uint64_t length,
                 std::string_view frame) {
    return std::string(1, '\1') + number(prefix_offset, 8) + number(prefix_length, 8) + number(length, 8) +
           number(frame.size(), 8) + std::string(frame);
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

    // An honest package: headers as literals around a stored and a deflated entry.
    std::string full() const { return "HEAD" + big + "MID" + deflated(lines) + "TAIL"; }
    std::string honest_records() const {
        return literal("HEAD") + copy_entry("data/big.bin", big) + literal("MID") +
               copy_entry("data/lines.txt", lines, deflated(lines).size()) + literal("TAIL");
    }
    std::string honest() const { return header_of(full()) + honest_records() + END; }
};

TEST_F(DeltaRebuild, HonestDeltasRebuildByteForByte) {
    expect_rebuilds(honest(), full());

    // A patched entry as the release tool cuts one: an unchanged piece, an edited one decoded against
    // the base around it, and raw bytes appended.
    const std::string large = read_file(game / "data" / "large.bin");
    const std::uint64_t P = DELTA_PIECE_SIZE;
    std::string edited = large;
    edited.replace(P + 300000, 5000, noise(5000, 2));
    edited += noise(1000, 6);
    const std::string second = edited.substr(P, P);
    const std::string prefix = large.substr(P - DELTA_PREFIX_SLACK, large.size() - (P - DELTA_PREFIX_SLACK));
    const std::vector<std::string> pieces = {
        same(P), zstd(P - DELTA_PREFIX_SLACK, prefix.size(), P, zstd_frame(second, prefix)),
        raw(edited.substr(2 * P))};
    const std::string patched = "P" + edited + "Q";
    expect_rebuilds(header_of(patched) + literal("P") +
                        patch_entry("data/large.bin", large.size(), edited, pieces) + literal("Q") + END,
                    patched);

    // A frame declaring a small window of its own decodes; the same with a large one is refused below.
    const std::string framed = "F" + std::string("abc");
    expect_rebuilds(
        header_of(framed) + literal("F") +
            patch_entry("data/big.bin", big.size(), "abc", {zstd(0, 0, 3, frame_with_window("abc", 20))}) +
            END,
        framed);
}

// Entries over the slice size are rebuilt in parts on several threads while the output is hashed in
// order: the pool's path, also run under ThreadSanitizer.
TEST_F(DeltaRebuild, LargeEntriesRebuildOnSeveralThreads) {
    const std::string video = noise(40 << 20, 3);
    write_file(game / "data" / "video.bik", video);
    std::string world = video;
    world.replace(30 << 20, 1000, noise(1000, 4));
    const std::string package = "A" + video + "B" + world + "C" + deflated(lines) + "D";
    const std::string delta =
        header_of(package) + literal("A") + copy_entry("data/video.bik", video) + literal("B") +
        patch_entry(
            "data/video.bik", video.size(), world,
            {same(30 << 20), raw(world.substr(30 << 20, 1000)), same(video.size() - (30 << 20) - 1000)}) +
        literal("C") + copy_entry("data/lines.txt", lines, deflated(lines).size()) + literal("D") + END;
    for (int round = 0; round < 3; ++round) expect_rebuilds(delta, package);

    // A changed byte in the copied file is found by the package's digest, after parts ran on all threads.
    std::string changed = video;
    changed[(35 << 20) + 7] ^= 1;
    write_file(game / "data" / "video.bik", changed);
    auto refused = apply(delta, target_of(package));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("differs"), std::string::npos) << refused.error();
}

struct Hostile {
    const char* name;
    std::function<std::string(const DeltaRebuild&)> delta;
    std::string reason;                                                 // part of the refusal's text
    bool writes_nothing;                                                // refused before the output exists
    std::function<std::string(const DeltaRebuild&)> package = nullptr;  // the feed's full package; full()
};

std::string copies(const DeltaRebuild& f, int count) {
    std::string records;
    for (int i = 0; i < count; ++i) records += copy_entry("data/big.bin", f.big);
    return records;
}
// A whole delta for head_and_big() that copies its entry from the base file `name`.
std::string head_and_big(const DeltaRebuild& f) {
    return "HEAD" + f.big;
}
std::string with_base_name(const DeltaRebuild& f, std::string_view name) {
    return header_of(head_and_big(f)) + literal("HEAD") + copy_entry(name, f.big) + END;
}
std::string ones(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

const std::vector<Hostile>& hostile_deltas() {
    static const std::vector<Hostile> rows = {
        {"one installed file copied 100 times, its header claiming the lot",
         [](const DeltaRebuild& f) {
             const std::string claimed = copies(f, 100);
             return header("1.4.0", "1.5.0", sha256_bytes(claimed), 100 * f.big.size()) + claimed + END;
         },
         "the full package has", true},
        {"one installed file copied 100 times under the full package's header",
         [](const DeltaRebuild& f) { return header_of(f.full()) + copies(f, 100) + END; }, "too long", true},
        {"a literal past the full size",
         [](const DeltaRebuild& f) { return header_of(f.full()) + literal(f.full() + "x") + END; },
         "too long", true},
        {"a zero-length literal",
         [](const DeltaRebuild& f) { return header_of(f.full()) + literal("") + f.honest_records() + END; },
         "makes no bytes", true},
        {"a zero-length entry",
         [](const DeltaRebuild& f) {
             return header_of(f.full()) + copy_entry("data/empty", "") + f.honest_records() + END;
         },
         "makes no bytes", true},
        {"a zero-length patch piece",
         [](const DeltaRebuild& f) {
             return header_of("x") + patch_entry("data/big.bin", f.big.size(), "x", {same(0), raw("x")}) +
                    END;
         },
         "makes no bytes", true, [](const DeltaRebuild&) { return std::string("x"); }},
        {"one literal record per byte",
         [](const DeltaRebuild&) {
             std::string delta = header_of(ones(8192));
             for (char c : ones(8192)) delta += literal(std::string(1, c));
             return delta + END;
         },
         "records", true, [](const DeltaRebuild&) { return ones(8192); }},
        {"one patch piece per byte",
         [](const DeltaRebuild& f) {
             std::vector<std::string> pieces;
             for (char c : ones(64)) pieces.push_back(raw(std::string(1, c)));
             return header_of(ones(64)) + patch_entry("data/big.bin", f.big.size(), ones(64), pieces) + END;
         },
         "too many pieces", true, [](const DeltaRebuild&) { return ones(64); }},
        {"tiny pieces that each load the largest prefix",
         [](const DeltaRebuild&) {
             const std::uint64_t base = DELTA_MAX_PREFIX;
             std::string package;
             for (int i = 0; i < 64; ++i) package += ones(3);
             std::string delta = header_of(package);
             for (int i = 0; i < 64; ++i) {
                 const std::string three = ones(3);
                 std::vector<std::string> pieces;
                 for (char c : three)
                     pieces.push_back(zstd(0, base, 1, frame_with_window(std::string(1, c), 10)));
                 delta += patch_entry("data/large.bin", base, three, pieces);
             }
             return delta + END;
         },
         "work", true,
         [](const DeltaRebuild&) {
             std::string package;
             for (int i = 0; i < 64; ++i) package += ones(3);
             return package;
         }},
        {"another target version",
         [](const DeltaRebuild& f) {
             return header("1.4.0", "1.6.0", sha256_bytes(f.full()), f.full().size()) + f.honest_records() +
                    END;
         },
         "brings", true},
        {"another target size",
         [](const DeltaRebuild& f) {
             return header("1.4.0", "1.5.0", sha256_bytes(f.full()), f.full().size() - 1) +
                    f.honest_records() + END;
         },
         "the full package has", true},
        {"another target digest",
         [](const DeltaRebuild& f) {
             return header("1.4.0", "1.5.0", sha256_bytes("another"), f.full().size()) + f.honest_records() +
                    END;
         },
         "SHA-256", true},
        {"another base version",
         [](const DeltaRebuild& f) {
             return header("1.3.0", "1.5.0", sha256_bytes(f.full()), f.full().size()) + f.honest_records() +
                    END;
         },
         "starts from", true},
        {"base file AUX", [](const DeltaRebuild& f) { return with_base_name(f, "AUX"); }, "name refused",
         true, head_and_big},
        {"base file COM1", [](const DeltaRebuild& f) { return with_base_name(f, "data/COM1"); },
         "name refused", true, head_and_big},
        {"base file NUL", [](const DeltaRebuild& f) { return with_base_name(f, "NUL"); }, "name refused",
         true, head_and_big},
        {"base file data/nul.txt", [](const DeltaRebuild& f) { return with_base_name(f, "data/nul.txt"); },
         "name refused", true, head_and_big},
        {"base file above the game folder",
         [](const DeltaRebuild& f) { return with_base_name(f, "data/../../outside.bin"); }, "name refused",
         true, head_and_big},
        {"base file by an absolute path",
         [](const DeltaRebuild& f) { return with_base_name(f, "/etc/passwd"); }, "name refused", true,
         head_and_big},
        {"base file by a drive", [](const DeltaRebuild& f) { return with_base_name(f, "C:/data/big.bin"); },
         "name refused", true, head_and_big},
        {"base file with a backslash",
         [](const DeltaRebuild& f) { return with_base_name(f, "data\\big.bin"); }, "name refused", true,
         head_and_big},
        {"a frame declaring a 32 MiB window",
         [](const DeltaRebuild& f) {
             return header_of("abc") +
                    patch_entry("data/big.bin", f.big.size(), "abc",
                                {zstd(0, 0, 3, frame_with_window("abc", 25))}) +
                    END;
         },
         "window", true, [](const DeltaRebuild&) { return std::string("abc"); }},
        {"a deflated entry declaring fewer packed bytes than it makes",
         [](const DeltaRebuild& f) {
             const std::string pad(deflated(f.big).size() - 100, 'p');
             return header_of(pad) + copy_entry("data/big.bin", f.big, pad.size()) + END;
         },
         "more bytes than it declares", false,
         [](const DeltaRebuild& f) { return std::string(deflated(f.big).size() - 100, 'p'); }},
        {"cut in its header", [](const DeltaRebuild& f) { return f.honest().substr(0, 30); }, "", true},
        {"cut in the middle",
         [](const DeltaRebuild& f) { return f.honest().substr(0, f.honest().size() / 2); }, "", true},
        {"cut before its end mark",
         [](const DeltaRebuild& f) { return f.honest().substr(0, f.honest().size() - 1); }, "ends early",
         true},
        {"bytes after its end mark", [](const DeltaRebuild& f) { return f.honest() + "x"; }, "after the end",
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
        const std::string package = "HEAD" + big;
        auto result = apply(header_of(package) + literal("HEAD") + copy_entry(name, big) + END,
                            target_of(package), &written);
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
    const std::string claimed = copies(*this, 100);
    const std::string hostile =
        header("1.4.0", "1.5.0", sha256_bytes(claimed), 100 * big.size()) + claimed + END;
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
