// zorvan-release as a publisher uses it: real files, the real binary, the launcher's own checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "framework/digest.hpp"
#include "framework/installation.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "update/sentences.hpp"

namespace zorvan::tools_test {
namespace {

using test::read_file;
using test::write_file;

const std::string TOOL = ZORVAN_RELEASE_TOOL;

// Calls in this unnamed namespace find this function before the one of the same name in
// process.hpp, since the inner scope is searched first.
std::string fixture(const char* name) {
    return (test::fixtures_dir() / name).string();
}
std::string public_key() {
    return test::release_public_key_hex();
}

// Takes the arguments by value so that the program path can go in front. A caller passes only what
// follows the program name, and a list that already starts with TOOL has to go to run() instead.
Output tool(std::vector<std::string> args) {
    args.insert(args.begin(), TOOL);
    return run(args);
}

// The commands print their verdict as one sentence and one newline. Comparing the whole of stdout
// with this also catches extra output before or after it.
std::string line(update::Sentence sentence) {
    return std::string(sentence) + "\n";
}

// Changes the lowest bit of one byte, so 0x61 becomes 0x60, and keeps the file's length. A length
// check cannot notice it; the content has to be examined. An offset past the end is a fatal
// failure, but it returns from this helper alone, not from the calling test.
void flip_byte(const fs::path& file, std::size_t offset) {
    std::string bytes = read_file(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    write_file(file, bytes);
}

// name -> content of every file entry; directory names get "/".
std::map<std::string, std::string> zip_contents(const fs::path& archive,
                                                std::map<std::string, std::uint32_t>* modes = nullptr) {
    std::map<std::string, std::string> out;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened gives an empty map, so the caller's comparison of names or
    // contents fails instead of this helper.
    if (!zip) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &system, &attributes);
        // For entries made on Unix, the upper 16 bits of the external attributes hold the file
        // mode. An executable with mode 0100755 is stored as that value shifted left by 16, so the
        // shift back gives bits that can be tested with 0111.
        if (modes) (*modes)[name] = attributes >> 16;
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        std::string content;
        char buffer[8192];
        zip_int64_t n;
        // zip_fread returns 0 at the end and a negative number on an error, and both end the loop.
        // An entry that cannot be opened skips the loop and is recorded with empty content, so its
        // name still shows up in the result.
        while (file && (n = zip_fread(file, buffer, sizeof buffer)) > 0)
            content.append(buffer, static_cast<std::size_t>(n));
        if (file) zip_fclose(file);
        out[name] = content;
    }
    zip_close(zip);
    return out;
}

// A game folder as a studio has it: the game, the launcher, data in sub-folders, and an old
// record of its own that the published one must replace.
class ReleaseTool : public ::testing::Test {
public:
    // Some tests call this by hand between their cases, after deleting both folders. It therefore
    // has to build the whole game folder from nothing and with the same bytes each time, and it
    // must not rely on running once per test.
    void SetUp() override {
        game = temp.path() / "game";
        write_file(game / "ZorvanGame.exe", test::game_script("1.4.0"), true);
        write_file(game / "Zorvan", "launcher placeholder\n", true);
        write_file(game / "libzorvan_window.so", "window module placeholder\n");
        write_file(game / "data" / "level1.txt", std::string(20000, 'x') + "level one\n");
        std::string noise;
        // Bytes from a fixed formula, so two runs of the test pack the same file. For i = 1 the
        // value is 7919 ^ 0 = 0x1eef, and the cast keeps 0xef.
        for (int i = 0; i < 50000; ++i) noise.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
        write_file(game / "data" / "maps" / "noise.bin", noise);
        write_file(game / "install.json", R"({"id": "Stale", "version": "0.0.1", "launcher": "Old"})");
        // Names the output folder without creating it. Tests that expect a refused run to leave no
        // output folder depend on this.
        out = temp.path() / "www";
    }

    // The target is a parameter so that a test can pack the same game folder into two places and
    // compare them. Extra options go behind the fixed ones; the version stays 1.4.0, which the
    // path helpers below also assume.
    Output pack(const fs::path& target, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "pack",         "--game-folder",           game.string(), "--version",    "1.4.0",
            "--secret-key", fixture("release.secret"), "--out",       target.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    fs::path platform_folder(const fs::path& target) const { return target / "updates" / "linux"; }
    fs::path manifest() const { return platform_folder(out) / "1.4.0.json"; }
    fs::path signature() const { return platform_folder(out) / "1.4.0.json.sig"; }
    fs::path package() const { return platform_folder(out) / "ZorvanTest-1.4.0-full.nupkg"; }

    // The version is what the caller expects the manifest to be for, not something read from it.
    // Passing another one than the release's shows how a correctly signed manifest of the wrong
    // version is answered.
    Output verify_manifest(const fs::path& m, const fs::path& s, const std::string& version = "1.4.0") {
        return tool(
            {"verify-manifest", "--public-key", public_key(), "--version", version, m.string(), s.string()});
    }
    Output check_package(const fs::path& m, const fs::path& p) {
        return tool({"check-package", "--manifest", m.string(), p.string()});
    }

    test::TempDir temp;
    fs::path game;
    fs::path out;
};

// Follows one release through all its parts: the tool's own checks, the version document, the
// entries in the package, the written record and the manifest. Each part is read from disk
// independently of the tool, so a mistake that pack and verify share would still show.
TEST_F(ReleaseTool, PackPublishesAReleaseTheLauncherAccepts) {
    Output packed = pack(out, {"--set-current"});
    ASSERT_EQ(packed.status, 0) << packed.err;

    Output verified = verify_manifest(manifest(), signature());
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "ok\n");
    Output checked = check_package(manifest(), package());
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "ok\n");

    EXPECT_EQ(nlohmann::json::parse(read_file(out / "v1" / "version")),
              nlohmann::json({{"version", "1.4.0"}}));
    // A raw Ed25519 signature is 64 bytes. Hex text would be 128 characters, and a trailing
    // newline would make it 65 bytes.
    EXPECT_EQ(fs::file_size(signature()), 64u);

    // Every file of the game folder, with "/" separators, plus the written record; nothing else.
    std::map<std::string, std::uint32_t> modes;
    auto entries = zip_contents(package(), &modes);
    std::set<std::string> names;
    for (const auto& [name, content] : entries) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Zorvan", "libzorvan_window.so", "ZorvanGame.exe", "data/level1.txt",
                                            "data/maps/noise.bin", "install.json"}));
    EXPECT_EQ(entries["data/maps/noise.bin"], read_file(game / "data" / "maps" / "noise.bin"));
    // All three execute bits are compared, for owner, group and others, while the read and write
    // bits are left open. The data file is the counterpart: it must have none of them.
    EXPECT_EQ(modes["ZorvanGame.exe"] & 0111, 0111u) << "the executable bits travel in the package";
    EXPECT_EQ(modes["data/level1.txt"] & 0111, 0u);

    auto record = framework::parse_installation_record(entries["install.json"]);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->id, "ZorvanTest");
    EXPECT_EQ(record->version.to_string(), "1.4.0");
    EXPECT_EQ(record->launcher, "Zorvan");

    auto document = nlohmann::json::parse(read_file(manifest()));
    EXPECT_EQ(document["version"], "1.4.0");
    std::set<std::string> listed;
    // The loop proves that each listed digest fits the packed entry, and the set comparison after
    // it proves that no entry is left out of the list. `names` was filled before the loop, so
    // looking up an unknown name in `entries`, which would insert an empty one, cannot hide a
    // difference.
    for (const auto& [name, digest] : document["files"].items()) {
        listed.insert(name);
        EXPECT_EQ(digest, test::sha256_hex(entries[name])) << name;
    }
    EXPECT_EQ(listed, names);
    const auto& asset = document["feed"]["Assets"].at(0);
    EXPECT_EQ(asset["PackageId"], "ZorvanTest");
    EXPECT_EQ(asset["Version"], "1.4.0");
    EXPECT_EQ(asset["Type"], "full");
    EXPECT_EQ(asset["FileName"], "ZorvanTest-1.4.0-full.nupkg");
    // The signature covers the manifest, not the package. The size and digests recorded here are
    // what ties the package to it, so they are compared with the file on disk.
    EXPECT_EQ(asset["Size"], fs::file_size(package()));
    EXPECT_EQ(asset["SHA256"], test::sha256_file_hex(package()));
    {
        // Taken while the package was written; it must be the SHA-1 of the file as it lies on disk.
        framework::Digest sha1(framework::DigestKind::sha1);
        sha1.update(read_file(package()));
        EXPECT_EQ(asset["SHA1"], sha1.finish_hex().value_or(""));
    }
    for (const char* member : {"NotesMarkdown", "NotesHtml"})
        EXPECT_TRUE(asset[member].is_string()) << member;
}

// Files that deflate does not shrink are stored, judged over the whole file: packed data behind a
// compressible start is stored, text behind a packed start is deflated.
TEST_F(ReleaseTool, PackStoresWhatDeflateCannotShrink) {
    // 12 MiB to be filled with bytes that deflate cannot shrink. The rows below cut their packed
    // parts from this one string.
    std::string packed(12 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& c : packed) {
        // One xorshift step. The state has to start nonzero, because zero would map to itself and
        // fill the file with equal bytes. The fixed start value makes the content the same in each
        // run.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    // Repetitive text, grown line by line to at least 3 MiB. The number in each line comes from
    // the current length, so the lines vary a little but still compress well.
    std::string text;
    while (text.size() < (3u << 20)) text += "spawn enemy health " + std::to_string(text.size() % 977) + "\n";
    // The two mixed rows are misleading at their start. In the first, 256 KiB of text precede 12
    // MiB of packed bytes, about 2% of the file, so a sample of the beginning would choose
    // deflate. In the second, 1 MiB of packed bytes precedes 3 MiB of text, so a sample would
    // choose to store. The last two rows are the plain cases of each kind.
    const struct {
        const char* name;
        std::string content;
        std::uint16_t method;
    } rows[] = {
        {"data/header-then-packed.pak", text.substr(0, 256 << 10) + packed, ZIP_CM_STORE},
        {"data/packed-then-text.pak", packed.substr(0, 1 << 20) + text, ZIP_CM_DEFLATE},
        {"data/text.txt", text, ZIP_CM_DEFLATE},
        {"data/packed.bin", packed.substr(0, 3 << 20), ZIP_CM_STORE},
    };
    for (const auto& row : rows) write_file(game / row.name, row.content);
    ASSERT_EQ(pack(out).status, 0);
    int error = 0;
    zip_t* zip = zip_open(package().c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& row : rows) {
        zip_stat_t stat;
        // Reads the method recorded in the archive itself, so the test sees how the entry was
        // written and not merely that its content can be read back.
        ASSERT_EQ(zip_stat(zip, row.name, 0, &stat), 0) << row.name;
        EXPECT_EQ(stat.comp_method, row.method) << row.name;
    }
    zip_close(zip);
}

TEST_F(ReleaseTool, PackGivesTheSameBytesAgain) {
    ASSERT_EQ(pack(out).status, 0);
    // Newer timestamps on the inputs must not change a byte.
    auto later = fs::last_write_time(game / "ZorvanGame.exe") + std::chrono::hours(1);
    // Moves the time of folders as well as files. One hour is far above the two-second steps of
    // ZIP timestamps, so a time copied from the input would change the package's bytes.
    for (const auto& entry : fs::recursive_directory_iterator(game)) fs::last_write_time(entry.path(), later);
    // A second folder is needed because packing into `out` again would meet the published release,
    // which the tool leaves alone when nothing changed. Here both runs have to write everything.
    // The signatures can be compared too, as Ed25519 gives the same signature for the same key and
    // message.
    const fs::path again = temp.path() / "again";
    Output second = pack(again);
    ASSERT_EQ(second.status, 0) << second.err;
    for (const char* name : {"1.4.0.json", "1.4.0.json.sig", "ZorvanTest-1.4.0-full.nupkg"})
        EXPECT_EQ(read_file(platform_folder(out) / name), read_file(platform_folder(again) / name)) << name;
}

TEST_F(ReleaseTool, TamperingFailsTheRightCheck) {
    ASSERT_EQ(pack(out).status, 0);
    // Computed before any case runs and captured by value, so the lambda does not depend on the
    // state of the package when it is called.
    const std::size_t package_middle = fs::file_size(package()) / 2;
    struct Case {
        const char* what;
        std::function<void(ReleaseTool&)> tamper;
        bool package_check;  // check-package instead of verify-manifest
        update::Sentence sentence;
        bool other_passes;  // the other command does not read the tampered file
    };
    // Both commands read the manifest, so a damaged one promises nothing about the other command.
    // The signature is read by verify-manifest alone and the package by check-package alone, hence
    // `true` in those rows. The trailing space would leave the JSON's meaning as it was; it is
    // refused because the signature covers the bytes, not the parsed document. A short signature
    // and a long one are answered with different sentences.
    const std::vector<Case> cases = {
        {"manifest byte", [](ReleaseTool& t) { flip_byte(t.manifest(), 40); }, false, update::VERIFY, false},
        {"signature byte", [](ReleaseTool& t) { flip_byte(t.signature(), 10); }, false, update::VERIFY, true},
        {"signature of 63 bytes",
         [](ReleaseTool& t) { write_file(t.signature(), read_file(t.signature()).substr(0, 63)); }, false,
         update::VERIFY, true},
        {"signature of 65 bytes",
         [](ReleaseTool& t) { write_file(t.signature(), read_file(t.signature()) + "x"); }, false,
         update::NOT_YET, true},
        {"manifest with a trailing space",
         [](ReleaseTool& t) { write_file(t.manifest(), read_file(t.manifest()) + " "); }, false,
         update::VERIFY, false},
        {"package byte", [package_middle](ReleaseTool& t) { flip_byte(t.package(), package_middle); }, true,
         update::VERIFY, true},
    };
    // One untouched copy is restored before each case, so that damage does not add up and a case
    // fails for its own reason. Copying back also saves packing again.
    const fs::path pristine = temp.path() / "pristine";
    fs::copy(out, pristine, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::copy(pristine, out, fs::copy_options::recursive);
        c.tamper(*this);
        Output result =
            c.package_check ? check_package(manifest(), package()) : verify_manifest(manifest(), signature());
        // Status 1 stands for a refusal by the check. The player's sentence goes to stdout and the
        // technical reason to stderr, so the two streams are tested separately.
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, line(c.sentence));
        EXPECT_NE(result.err.find("reason:"), std::string::npos) << "a technical reason on standard error";
        if (!c.other_passes) continue;
        Output other =
            c.package_check ? verify_manifest(manifest(), signature()) : check_package(manifest(), package());
        EXPECT_EQ(other.status, 0) << other.err;
    }
}

TEST_F(ReleaseTool, TheGameFileCheckItselfCatchesAChangedEntry) {
    ASSERT_EQ(pack(out).status, 0);
    // Under another name the feed's size and digest do not apply: only the entry check is left.
    const fs::path renamed = temp.path() / "copy.nupkg";
    fs::copy_file(package(), renamed);
    // The renamed copy has to pass while it is intact. Otherwise the failure after the flipped
    // byte could come from the new name instead of the changed entry.
    EXPECT_EQ(check_package(manifest(), renamed).status, 0);
    flip_byte(renamed, fs::file_size(renamed) / 2);
    Output result = check_package(manifest(), renamed);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, line(update::VERIFY));

    // A manifest for another version is refused as the launcher would.
    Output wrong_version = verify_manifest(manifest(), signature(), "1.4.1");
    EXPECT_EQ(wrong_version.status, 1);
    EXPECT_EQ(wrong_version.out, line(update::NOT_YET));
}

TEST_F(ReleaseTool, PackRefusesWhatTheLauncherWouldNot) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(ReleaseTool&)> prepare;
        // In this table, 1 is for a request that was understood but whose version, key or folders
        // are refused. 2 is for a command line that cannot be used: an unknown or missing option,
        // an unknown platform, or a game folder that does not exist.
        int status;
        std::vector<std::string> says = {};  // in the error output
    };
    // Several cases replace a value by its position in this list: 2 is the game folder, 6 the
    // secret key file and 8 the output folder. A new option has to go behind these, or those cases
    // would overwrite something else.
    auto with = [this](std::string version) {
        return std::vector<std::string>{
            "pack",         "--game-folder",           game.string(), "--version",  version,
            "--secret-key", fixture("release.secret"), "--out",       out.string(), "--set-current"};
    };
    auto none = [](ReleaseTool&) {};
    const std::vector<Case> cases = {
        {"two-part version", with("1.4"), none, 1},
        {"leading zero", with("01.4.0"), none, 1},
        {"pre-release", with("1.4.0-rc.1"), none, 1},
        {"v prefix", with("v1.4.0"), none, 1},
        {"no game executable", with("1.4.0"), [](ReleaseTool& t) { fs::remove(t.game / "ZorvanGame.exe"); },
         1},
        {"no launcher", with("1.4.0"), [](ReleaseTool& t) { fs::remove(t.game / "Zorvan"); }, 1},
        {"no window module", with("1.4.0"), [](ReleaseTool& t) { fs::remove(t.game / "libzorvan_window.so"); },
         1},
        {"symbolic link", with("1.4.0"),
         [](ReleaseTool& t) { fs::create_symlink("/etc/passwd", t.game / "data" / "passwd"); }, 1},
        {"link to a folder", with("1.4.0"),
         [](ReleaseTool& t) { fs::create_directory_symlink(t.game / "data", t.game / "more"); }, 1},
        // Two files here, one on a player's Windows disk.
        {"names that differ only in non-ASCII case", with("1.4.0"),
         [](ReleaseTool& t) {
             // The names are the UTF-8 forms of U+00C4 and U+00E4, the upper and lower case of one
             // letter. Folding only A to Z would treat them as different names. The error has to
             // quote both, so that the publisher can find the pair.
             write_file(t.game / "data" / "\xc3\x84.txt", "upper");
             write_file(t.game / "data" / "\xc3\xa4.txt", "lower");
         },
         1, {"\"data/\xc3\x84.txt\"", "\"data/\xc3\xa4.txt\""}},
        {"application id, which is gone",
         [&] {
             auto args = with("1.4.0");
             args.insert(args.end(), {"--app-id", "Other"});
             return args;
         }(),
         none, 2},
        {"unknown platform",
         [&] {
             auto args = with("1.4.0");
             args.insert(args.end(), {"--platform", "macos"});
             return args;
         }(),
         none, 2},
        {"malformed secret key",
         [&] {
             auto args = with("1.4.0");
             // Only the path is set here, while the list is built. The file itself is written by
             // the case's prepare step, just before the tool runs.
             args[6] = (temp.path() / "bad.secret").string();
             return args;
         }(),
         [](ReleaseTool& t) { write_file(t.temp.path() / "bad.secret", "not a key\n"); }, 1},
        {"output inside the game folder",
         [&] {
             auto args = with("1.4.0");
             // An output folder inside the input would make the release part of the next game
             // folder that is packed.
             args[8] = (game / "www").string();
             return args;
         }(),
         none, 1},
        {"missing option", {"pack", "--game-folder", game.string(), "--version", "1.4.0"}, none, 2},
        {"unknown option",
         [&] {
             // The option stands last and has no value, so the refusal comes from its name and not
             // from a value taken from a neighbouring option.
             auto args = with("1.4.0");
             args.push_back("--overwrite");
             return args;
         }(),
         none, 2},
        {"no such game folder",
         [&] {
             auto args = with("1.4.0");
             args[2] = (temp.path() / "nowhere").string();
             return args;
         }(),
         none, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::remove_all(game);
        // Called by hand to rebuild the game folder, since prepare may have removed files from it
        // or added links. The temporary folder stays the same object, so the paths already stored
        // in the cases remain valid.
        SetUp();
        c.prepare(*this);
        Output result = tool(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_FALSE(result.err.empty());
        // Most rows leave this list empty and are judged by their status alone.
        for (const std::string& text : c.says) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
        // A refused run leaves not even the output folder.
        EXPECT_FALSE(fs::exists(out));
    }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
    const char* public_key;
    // Raw bytes, unlike the two hex strings around it. Test 2 signs the single byte 0x72, and test
    // 1 signs an empty message.
    std::string message;
    const char* signature;
};
const Vector RFC_TEST_1 = {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                           "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                           "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"};
const Vector RFC_TEST_2 = {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
                           "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                           "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"};

// Turns each pair of digits into one byte, so "e5" becomes 0xe5. A single digit left at the end is
// dropped, and a pair that does not start with a hex digit makes stoi throw. That is enough for
// the constants of this file.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Little-endian 256-bit addition of the group order to S: the same point equation, S >= l.
std::string add_group_order(std::string signature) {
    static const unsigned char ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // The first 32 bytes of the signature are R and stay as they are; S is in bytes 32 to 63,
    // lowest byte first, so the carry moves upwards. With 0xff in the signature and 0xed in the
    // order, the sum is 0x1ec: 0xec is stored and 1 is carried. S is below the order in a valid
    // signature, so the result fits into 32 bytes and no carry is lost at the end.
    for (int i = 0; i < 32; ++i) {
        // The cast to unsigned char matters where char is signed: a byte from 0x80 up would
        // otherwise enter the sum as a negative number.
        unsigned sum = static_cast<unsigned char>(signature[32 + i]) + ORDER[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

TEST(VerifySignature, StrictEd25519) {
    test::TempDir temp;
    struct Case {
        const char* what;
        std::string public_key;
        std::string message;
        std::string signature;
        int status;
    };
    // 64 hex digits, so the key has the right length and cannot be refused for its form. In its
    // case below, 32 bytes of R and 32 zero bytes for S give a signature of 64 bytes, so its
    // length is right as well.
    const std::string identity = "01" + std::string(62, '0');
    // The cases after the two valid ones each change one thing: the message, the key, the range of
    // S, the order of the points or the length. The two middle kinds satisfy the verification
    // equation, so a verifier that computes it without the extra rules would accept them.
    const std::vector<Case> cases = {
        {"RFC 8032 test 1", RFC_TEST_1.public_key, RFC_TEST_1.message, unhex(RFC_TEST_1.signature), 0},
        {"RFC 8032 test 2", RFC_TEST_2.public_key, RFC_TEST_2.message, unhex(RFC_TEST_2.signature), 0},
        {"test 2 with another message", RFC_TEST_2.public_key, "\x73", unhex(RFC_TEST_2.signature), 1},
        {"test 1 signature under test 2 key", RFC_TEST_2.public_key, "", unhex(RFC_TEST_1.signature), 1},
        {"S + l (malleated)", RFC_TEST_1.public_key, "", add_group_order(unhex(RFC_TEST_1.signature)), 1},
        // [S]B - [k]A equals R for A = R = identity and S = 0: only the small-order rule refuses it.
        {"small-order key and R", identity, "anything", unhex(identity) + std::string(32, '\0'), 1},
        {"63-byte signature", RFC_TEST_1.public_key, "", unhex(RFC_TEST_1.signature).substr(0, 63), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written anew for each case, including an empty message file for test 1,
        // so the tool finds a file to read even when there is nothing in it.
        write_file(temp.path() / "message", c.message);
        write_file(temp.path() / "signature", c.signature);
        Output result = run({TOOL, "verify-signature", "--public-key", c.public_key,
                             (temp.path() / "message").string(), (temp.path() / "signature").string()});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.status == 0 ? "valid\n" : "invalid\n");
    }
    // The files are those of the last case. A key that cannot be read is status 2, apart from
    // status 1 for a bad signature, so a script can tell a wrong call from a failed check.
    Output bad_key = run({TOOL, "verify-signature", "--public-key", "xyz", (temp.path() / "message").string(),
                          (temp.path() / "signature").string()});
    EXPECT_EQ(bad_key.status, 2);
}

TEST(Keys, KeygenWritesAPrivateFileAndPrintsItsPublicKey) {
    test::TempDir temp;
    const fs::path secret = temp.path() / "release.secret";
    Output made = run({TOOL, "keygen", "--secret-key", secret.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    // The mask removes the file type bits. What is left must be exactly read and write for the
    // owner, so group and others cannot read the secret.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string seed = read_file(secret);
    // 64 hex digits for 32 bytes, and one newline. The public key on stdout has the same form,
    // which is why the same length is expected of it below.
    ASSERT_EQ(seed.size(), 65u);
    EXPECT_EQ(seed.back(), '\n');
    ASSERT_EQ(made.out.size(), 65u);
    // Looks for the 64 digits without the newline, so the secret would also be found in the middle
    // of other output.
    EXPECT_EQ(made.out.find(seed.substr(0, 64)), std::string::npos) << "the secret is never printed";

    // The second run names the same file. It has to fail and leave the bytes alone, as losing this
    // key would mean that no further release could be signed with it.
    Output again = run({TOOL, "keygen", "--secret-key", secret.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(read_file(secret), seed) << "an existing key is never overwritten";

    // public-key derives the key from the secret file, so equal output shows that keygen printed
    // the key which belongs to the file it wrote.
    Output shown = run({TOOL, "public-key", "--secret-key", secret.string()});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, made.out);

    // The RFC 8032 test 1 seed gives its public key: the same derivation the signer uses.
    write_file(temp.path() / "rfc.secret",
               "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n");
    Output rfc = run({TOOL, "public-key", "--secret-key", (temp.path() / "rfc.secret").string()});
    EXPECT_EQ(rfc.out, std::string(RFC_TEST_1.public_key) + "\n");
    // Ties the two fixtures together. The release tests sign with release.secret and verify with
    // public_key(), so they would all fail if these did not match.
    Output fixture_key = run({TOOL, "public-key", "--secret-key", fixture("release.secret")});
    EXPECT_EQ(fixture_key.out, public_key() + "\n");
}

TEST(Help, EveryCommandExplainsItself) {
    for (const char* command : {"keygen", "public-key", "pack", "verify-signature", "verify-manifest",
                                "check-package", "portable", "serve", "sign"}) {
        SCOPED_TRACE(command);
        Output help = run({TOOL, command, "--help"});
        EXPECT_EQ(help.status, 0);
        // The program name followed by the command shows that the help belongs to this command and
        // is not the general overview reached by another way.
        EXPECT_NE(help.out.find(std::string("zorvan-release ") + command), std::string::npos);
    }
    EXPECT_EQ(run({TOOL, "--help"}).status, 0);
    // Asking for help succeeds, but a call with no command or with an unknown one is an error with
    // status 2. A script with a mistyped command therefore stops.
    EXPECT_EQ(run({TOOL}).status, 2);
    EXPECT_EQ(run({TOOL, "publish"}).status, 2);
}

TEST_F(ReleaseTool, PortableZipUnpacksToAnInstallation) {
    const fs::path zip = temp.path() / "Zorvan.zip";
    // A stand-alone script takes the updater's place, so this test does not depend on which
    // updater was built. PortableFindsTheBuiltUpdater covers the run without the option.
    const std::string UPDATER = (temp.path() / "updater-program").string();
    write_file(UPDATER, "#!/bin/sh\nexit 0\n", true);
    Output made = tool({"portable", "--game-folder", game.string(), "--version", "1.3.0", "--out",
                        zip.string(), "--updater", UPDATER});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path unpacked = temp.path() / "player";
    fs::create_directory(unpacked);
    // Unpacked with the ordinary unzip program, which restores the file modes from the archive.
    // The checks of the execute bits below need real files on disk with those modes.
    Output unzipped = run({"unzip", "-q", zip.string(), "-d", unpacked.string()});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;

    const fs::path root = unpacked / "Zorvan";
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename().string());
    // The exact set, so a stray file at the top of the installation fails the test as well as a
    // missing one.
    EXPECT_EQ(top, (std::set<std::string>{".portable", "updater", "packages", "game"}));
    EXPECT_TRUE(fs::is_directory(root / "packages"));
    // The folder is empty, so it exists after unpacking only if the ZIP has an entry for the
    // folder itself.
    EXPECT_TRUE(fs::is_empty(root / "packages"));
    EXPECT_EQ(read_file(root / "updater"), read_file(UPDATER));
    EXPECT_NE(fs::status(root / "updater").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(fs::status(root / "game" / "ZorvanGame.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(read_file(root / "game" / "data" / "maps" / "noise.bin"),
              read_file(game / "data" / "maps" / "noise.bin"));

    // The framework locates it from the launcher's path, as the launcher does at start.
    auto installation = framework::locate_installation(root / "game" / "Zorvan");
    ASSERT_TRUE(installation) << installation.error();
    EXPECT_TRUE(installation->portable);
    EXPECT_EQ(installation->record.id, "ZorvanTest");
    EXPECT_EQ(installation->record.version.to_string(), "1.3.0");
    EXPECT_EQ(installation->record.launcher, "Zorvan");

    // For a pipeline: what was written, as one JSON document; nothing left beside the ZIP.
    const fs::path other = temp.path() / "zips" / "Zorvan.zip";
    fs::create_directories(other.parent_path());
    Output described = tool({"portable", "--game-folder", game.string(), "--version", "1.3.0", "--out",
                             other.string(), "--updater", UPDATER, "--json"});
    ASSERT_EQ(described.status, 0) << described.err;
    const auto document = nlohmann::json::parse(described.out);
    ASSERT_EQ(document["files"].size(), 1u);
    EXPECT_EQ(document["files"][0]["path"], other.string());
    EXPECT_EQ(document["files"][0]["size"], fs::file_size(other));
    EXPECT_EQ(document["files"][0]["sha256"], test::sha256_file_hex(other));
    // The second ZIP was written to another path and with --json. Equal bytes show that neither
    // the place nor the report changes the archive.
    EXPECT_EQ(read_file(other), read_file(zip));
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(other.parent_path()))
        beside.insert(entry.path().filename().string());
    // Scratch files beside the ZIP would appear in this set. The folder was made for this one run,
    // so nothing else can be in it.
    EXPECT_EQ(beside, std::set<std::string>{"Zorvan.zip"});

    // Taking the launcher away makes the folder unfit for a portable ZIP. The refusal must come
    // without a file at the output path, since a later step could take a partial ZIP for a
    // finished one.
    fs::remove(game / "Zorvan");
    Output refused = tool({"portable", "--game-folder", game.string(), "--version", "1.3.0", "--out",
                           (temp.path() / "other.zip").string(), "--updater", UPDATER});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(fs::exists(temp.path() / "other.zip"));
}

TEST_F(ReleaseTool, ServeGivesFilesAndNothingElse) {
    ASSERT_EQ(pack(out, {"--set-current"}).status, 0);
    write_file(temp.path() / "secret.txt", "outside the root\n");
    // Three links that differ in where they lead: a file outside the root, the folder above the
    // root, and a file inside it. The first two must not be served and the third must, so the
    // server has to judge the target and not the mere fact of a link.
    fs::create_symlink(temp.path() / "secret.txt", out / "escape");
    fs::create_directory_symlink(temp.path(), out / "up");
    fs::create_symlink(out / "v1" / "version", out / "inside");

    // Port 0 lets the system choose a free port. This test therefore needs no wait for the shared
    // test port, but it has to learn the number from the first line the server prints.
    Process server({TOOL, "serve", "--root", out.string(), "--port", "0", "--cert", fixture("server.pem"),
                    "--key", fixture("server.key")},
                   temp.path(), "serve");
    ASSERT_TRUE(server.started());
    auto origin = server.first_line(std::chrono::seconds(30));
    ASSERT_TRUE(origin) << server.err();
    ASSERT_TRUE(origin->starts_with("https://127.0.0.1:"));
    const int port = std::stoi(origin->substr(origin->rfind(':') + 1));

    httplib::SSLClient client("localhost", port);
    client.set_ca_cert_path(fixture("ca.pem").c_str());
    // With verification on, each request also proves that the server presents a certificate which
    // the fixture CA accepts for the name localhost.
    client.enable_server_certificate_verification(true);

    auto version = client.Get("/v1/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, read_file(out / "v1" / "version"));

    auto package_answer = client.Get("/updates/linux/ZorvanTest-1.4.0-full.nupkg");
    ASSERT_TRUE(package_answer);
    EXPECT_EQ(package_answer->status, 200);
    // The header is compared apart from the body: a client that shows progress needs the length
    // before the data has arrived.
    EXPECT_EQ(package_answer->get_header_value("Content-Length"), std::to_string(fs::file_size(package())));
    EXPECT_EQ(package_answer->body, read_file(package()));

    EXPECT_EQ(client.Get("/inside")->status, 200) << "a link that stays inside the root is served";
    // Covers links that leave the root, dot segments both plain and percent-encoded, folders, and
    // a file name with a slash behind it. The encoded path would end at a file inside the root and
    // is still expected to be 404, so such segments are refused as such.
    for (const char* path :
         {"/escape", "/up/secret.txt", "/updates/../../secret.txt", "/updates/%2e%2e/v1/version", "/updates",
          "/", "/missing.json", "/updates/linux/1.4.0.json/"}) {
        auto answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 404) << path;
        // The status alone would not show a leak, so the body of each refusal is searched for the
        // text of the file outside the root.
        EXPECT_EQ(answer->body.find("outside the root"), std::string::npos) << path;
    }
    auto posted = client.Post("/v1/version", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
    // HEAD answers as GET would, without the body.
    for (const std::string path : {"/v1/version", "/updates/linux/ZorvanTest-1.4.0-full.nupkg", "/missing.json"}) {
        auto got = client.Get(path);
        auto head = client.Head(path);
        ASSERT_TRUE(got && head) << path;
        EXPECT_EQ(head->status, got->status) << path;
        EXPECT_EQ(head->get_header_value("Content-Length"), got->get_header_value("Content-Length")) << path;
        EXPECT_EQ(head->get_header_value("Content-Type"), got->get_header_value("Content-Type")) << path;
        EXPECT_TRUE(head->body.empty()) << path;
    }

    // The log is read after the stop, when the server has ended and can add nothing more to it.
    EXPECT_EQ(server.stop(), 0) << "SIGTERM is a clean stop";
    EXPECT_NE(server.err().find("GET /v1/version 200"), std::string::npos) << "one log line per request";
}

// One Linux tool publishes both platforms' releases side by side under one version document; the
// folder must hold the chosen platform's launcher, and a Windows folder is named as such.
TEST_F(ReleaseTool, PlatformsShareOneOrigin) {
    // Holds neither a window module nor a record of its own. The Linux folder is refused without
    // the module, so a successful pack here shows that the requirement depends on the platform.
    const fs::path windows_game = temp.path() / "windows-game";
    write_file(windows_game / "ZorvanGame.exe", "MZ game\n");
    write_file(windows_game / "Zorvan.exe", "MZ launcher\n");
    write_file(windows_game / "data" / "level1.txt", "level one\n");
    auto pack_windows = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"pack",         "--game-folder",           windows_game.string(),
                                         "--version",    "1.4.0",
                                         "--secret-key", fixture("release.secret"), "--out",
                                         out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    };

    // Without --platform the tool expects a Linux folder. The message has to name both launchers
    // and the option that helps, since forgetting the option is the likely mistake.
    Output refused = pack_windows({"--set-current"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("holds Zorvan.exe, not Zorvan: for a windows release give --platform windows"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(out));
    // The opposite mistake, a Linux folder packed for Windows, has to point back to the other
    // option value.
    Output wrong_way = pack(out, {"--platform", "windows"});
    EXPECT_EQ(wrong_way.status, 1);
    EXPECT_NE(wrong_way.err.find("--platform linux"), std::string::npos) << wrong_way.err;

    // Packed first and without --set-current, so v1/version appears with the Linux release after
    // it. Publishing the second platform must leave the first one's folder as it is, which the
    // package checks below confirm.
    Output windows = pack_windows({"--platform", "windows"});
    ASSERT_EQ(windows.status, 0) << windows.err;
    Output linux = pack(out, {"--set-current"});
    ASSERT_EQ(linux.status, 0) << linux.err;

    const fs::path windows_package = out / "updates" / "windows" / "ZorvanTest-1.4.0-full.nupkg";
    auto entries = zip_contents(windows_package);
    auto record = framework::parse_installation_record(entries["install.json"]);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->launcher, "Zorvan.exe");
    EXPECT_FALSE(entries.contains("libzorvan_window.so"));
    Output checked = check_package(out / "updates" / "windows" / "1.4.0.json", windows_package);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(check_package(manifest(), package()).status, 0);
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(out)) top.insert(entry.path().filename().string());
    // Two folders and nothing else: the platforms are separated under updates, the version
    // document is shared, and no working folder remains.
    EXPECT_EQ(top, (std::set<std::string>{"updates", "v1"}));

    // The player's ZIP for Windows carries the Windows updater's name.
    const fs::path zip = temp.path() / "windows.zip";
    const fs::path updater = temp.path() / "updater.exe";
    write_file(updater, "MZ updater\n");
    Output made = tool({"portable", "--platform", "windows", "--game-folder", windows_game.string(), "--version",
                        "1.3.0", "--out", zip.string(), "--updater", updater.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto zipped = zip_contents(zip);
    EXPECT_EQ(zipped["Zorvan/updater.exe"], "MZ updater\n");
    auto portable_record = framework::parse_installation_record(zipped["Zorvan/game/install.json"]);
    ASSERT_TRUE(portable_record) << portable_record.error();
    EXPECT_EQ(portable_record->launcher, "Zorvan.exe");
}

// Without --updater, the updater comes from the build tree the tool was built in.
TEST_F(ReleaseTool, PortableFindsTheBuiltUpdater) {
    const fs::path zip = temp.path() / "Zorvan.zip";
    Output made = tool({"portable", "--game-folder", game.string(), "--version", "1.3.0", "--out", zip.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // Compares the packed bytes with the built program, so an updater that was found in some other
    // place would be noticed.
    EXPECT_EQ(zip_contents(zip)["Zorvan/updater"], read_file(ZORVAN_UPDATER_BINARY));
}

}  // namespace
}  // namespace zorvan::tools_test

namespace zorvan::tools_test {
namespace {

// Every entry under `dir` with its content's digest: equal listings mean byte-identical folders.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A folder that does not exist gets an entry of its own and so differs from an empty one,
    // whose listing is an empty map. No real entry has the empty name, so the two cannot be
    // confused.
    if (!fs::exists(dir)) return {{"", "absent"}};
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).generic_string();
        // Folders are recorded too, so an empty one that was added or removed changes the listing.
        // Times and modes are not part of it; a test that cares about them has to look at them
        // itself.
        out[name] = entry.is_directory() ? "dir" : test::sha256_file_hex(entry.path());
    }
    return out;
}

// The words after "prefix" up to "suffix" in `text`, split at ", ".
std::vector<std::string> listed_after(const std::string& text, const std::string& prefix,
                                      const std::string& suffix) {
    std::vector<std::string> out;
    const auto start = text.find(prefix);
    // Without the prefix the result is empty. Callers have to assert that it is not, or a reworded
    // message would leave their loops with nothing to check.
    if (start == std::string::npos) return out;
    const auto end = text.find(suffix, start + prefix.size());
    std::string list = text.substr(start + prefix.size(), end - start - prefix.size());
    // For "keygen, pack" the first comma is at 6, so "keygen" is taken and the search goes on at
    // 8. No comma follows there, so the rest, "pack", is the last item and the loop ends.
    for (std::size_t from = 0; from <= list.size();) {
        const auto comma = list.find(", ", from);
        out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 2;
    }
    return out;
}

TEST(Help, EveryOptionTheParserTakesIsListed) {
    // The tool names its command table and each command's option table when it meets an unknown one.
    Output unknown = run({TOOL, "no-such-command"});
    ASSERT_EQ(unknown.status, 2);
    const auto commands = listed_after(unknown.err, "the commands are ", " (try");
    // Guards the loop below. If the message changed and no command could be read from it, the loop
    // would run zero times and the test would pass without testing anything.
    ASSERT_GE(commands.size(), 9u) << unknown.err;
    const std::string overview = run({TOOL, "--help"}).out;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The two spaces in front and the one behind match the command as an entry of the table. A
        // mention inside a sentence or a longer name that begins the same way does not count.
        EXPECT_TRUE(contains(overview, "  " + command + " ")) << "the overview names every command";
        Output refused = run({TOOL, command, "--no-such-option"});
        EXPECT_EQ(refused.status, 2);
        const auto options = listed_after(refused.err, "this command takes ", " (try");
        ASSERT_FALSE(options.empty()) << refused.err;
        Output help = run({TOOL, command, "--help"});
        EXPECT_EQ(help.status, 0);
        for (const std::string& option : options) {
            ASSERT_TRUE(option.starts_with("--")) << option;
            // As a word: "--out" must not pass for "--output".
            for (const std::string* text : {static_cast<const std::string*>(&help.out), &overview}) {
                bool found = false;
                // Goes on after a hit that turns out to be part of a longer name, starting one
                // character further. Stopping at the first hit would miss "--out" when "--output"
                // comes before it in the text.
                for (std::size_t at = text->find(option); at != std::string::npos && !found;
                     at = text->find(option, at + 1)) {
                    const std::size_t after = at + option.size();
                    // A hit counts at the end of the text or before a character that cannot
                    // continue an option name. In "--output" the character after "--out" is 'p',
                    // and in a name such as "--out-dir" it is '-', so both are passed over.
                    found =
                        after == text->size() ||
                        !(std::isalnum(static_cast<unsigned char>((*text)[after])) || (*text)[after] == '-');
                }
                EXPECT_TRUE(found) << option << (text == &overview ? " in the overview" : " in --help");
            }
        }
    }
    // Rollback is documented where a release engineer looks first.
    EXPECT_TRUE(contains(overview, "rollback is a fix with a higher version"));
    EXPECT_TRUE(contains(run({TOOL, "pack", "--help"}).out, "Rollback is a fix with a higher version"));
}

TEST(Help, VersionIsTheProjectVersion) {
    Output version = run({TOOL, "--version"});
    EXPECT_EQ(version.status, 0);
    // The exact line, built from the same project version that the build defines, so the printed
    // number cannot fall behind it.
    EXPECT_EQ(version.out, std::string("zorvan-release ") + ZORVAN_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// A folder with one published release (1.4.0, current) that later runs are judged against.
class PublishedRelease : public ReleaseTool {
public:
    // Builds the plain game folder first and then publishes it. Like the base version it can be
    // called again after both folders are deleted, and RefusalsLeaveTheOutputFolderAsItWas does so
    // before each case.
    void SetUp() override {
        ReleaseTool::SetUp();
        Output first = pack(out, {"--set-current"});
        ASSERT_EQ(first.status, 0) << first.err;
        published_package = read_file(package());
    }

    // Unlike pack(), this takes the version and writes to `out`, where 1.4.0 is already published.
    // The game folder is packed as it is at the moment, so a test changes it first if the release
    // should differ.
    Output pack_version(const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "pack",         "--game-folder",           game.string(), "--version", version,
            "--secret-key", fixture("release.secret"), "--out",       out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }

    std::string published_package;
};

TEST_F(PublishedRelease, RefusalsLeaveTheOutputFolderAsItWas) {
    const fs::path other_key = temp.path() / "other.secret";
    ASSERT_EQ(tool({"keygen", "--secret-key", other_key.string()}).status, 0);
    struct Case {
        const char* what;
        std::function<void(PublishedRelease&)> prepare;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Changes the content of one packed file, which is enough to give the package other bytes
    // under the same version.
    const auto change_game = [](PublishedRelease& t) {
        write_file(t.game / "data" / "level1.txt", "changed\n");
    };
    const auto nothing = [](PublishedRelease&) {};
    const std::string base = package().string();
    // The second case leaves the game alone, so the package would come out the same; the added
    // delta changes the manifest, and therefore the message names 1.4.0.json. The dry run has to
    // be refused like a real run, or its answer would mislead the publisher. In the last case the
    // version document is valid JSON without a version, so the tool cannot tell whether the move
    // goes forwards.
    const std::vector<Case> cases = {
        {"a published version from a changed folder",
         change_game,
         {"--version", "1.4.0"},
         1,
         "published already with other bytes"},
        {"a published version with a delta added to its manifest",
         nothing,
         {"--version", "1.4.0", "--delta-from", base, "--base-version", "1.3.0"},
         1,
         "1.4.0.json"},
        {"the current version moved backwards",
         nothing,
         {"--version", "1.3.9", "--set-current"},
         1,
         "would move it backwards"},
        {"a secret key that is not the build's",
         nothing,
         {"--version", "1.5.0", "--secret-key", other_key.string(), "--public-key", public_key()},
         1,
         "not the build's key"},
        {"the build's key given as no key",
         nothing,
         {"--version", "1.5.0", "--public-key", "12ab"},
         2,
         "--public-key"},
        {"a dry run of a refused rewrite",
         change_game,
         {"--version", "1.4.0", "--dry-run"},
         1,
         "published already"},
        {"an unreadable v1/version",
         [](PublishedRelease& t) { write_file(t.out / "v1" / "version", "{}"); },
         {"--version", "1.5.0", "--set-current"},
         1,
         "does not hold a version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::remove_all(game);
        SetUp();
        c.prepare(*this);
        // Taken after prepare, because one of the cases changes a file in the output folder
        // itself. What counts is that the tool's run alters nothing.
        const auto before = listing(out);
        std::vector<std::string> args = {"pack", "--game-folder", game.string(), "--out", out.string()};
        // Adds the usual key only when the case does not bring its own, so the option is not given
        // twice.
        if (std::find(c.args.begin(), c.args.end(), "--secret-key") == c.args.end())
            args.insert(args.end(), {"--secret-key", fixture("release.secret")});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Output result = tool(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        // Nothing may appear on stdout, where a pipeline would look for the names of written
        // files.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(listing(out), before);
    }
}

// --force lifts two different refusals: replacing a published version's bytes, and setting the
// current version to a lower one. Both are refused without it in the test above.
TEST_F(PublishedRelease, ForceReplacesAndMovesBackwards) {
    write_file(game / "data" / "level1.txt", "changed\n");
    Output replaced = pack_version("1.4.0", {"--force"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(read_file(package()), published_package);
    // The forced run has to replace the package, manifest and signature together. With an old
    // manifest the package's digests would not fit, and with an old signature the new manifest
    // would not verify.
    EXPECT_EQ(check_package(manifest(), package()).status, 0);
    EXPECT_EQ(verify_manifest(manifest(), signature()).status, 0);

    ASSERT_EQ(pack_version("1.3.0", {"--set-current", "--force"}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(out / "v1" / "version"))["version"], "1.3.0");
    // Forwards needs no force.
    ASSERT_EQ(pack_version("1.5.0", {"--set-current"}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(out / "v1" / "version"))["version"], "1.5.0");
}

TEST_F(PublishedRelease, RepackingTheSameInputIsANoOp) {
    // With a delta too: its bytes are in the manifest, so they must come out the same again.
    write_file(game / "data" / "level1.txt", "level one, second edition\n");
    // One list for all three runs, since the point is equal input. The delta is built from the
    // same published package each time.
    const std::vector<std::string> args = {"--set-current", "--delta-from", package().string(),
                                           "--public-key", public_key()};
    Output first = pack_version("1.5.0", args);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = listing(out);
    const auto manifest_time = fs::last_write_time(platform_folder(out) / "1.5.0.json");
    Output again = pack_version("1.5.0", args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listing(out), before);
    // The listing compares contents, so a file rewritten with the same bytes would pass it. The
    // unchanged time shows that the manifest was not written again.
    EXPECT_EQ(fs::last_write_time(platform_folder(out) / "1.5.0.json"), manifest_time) << "nothing rewritten";
    // One line for each of the five files of this release: package, delta, manifest, signature and
    // version document.
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 5) << again.out;
    EXPECT_EQ(first.err, "") << "no progress when standard error is not a terminal";

    // A release missing a file (a run killed between its moves) is completed, the rest kept.
    fs::remove(platform_folder(out) / "1.5.0.json.sig");
    Output completed = pack_version("1.5.0", args);
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(listing(out), before);
}

TEST_F(PublishedRelease, DryRunWritesNothing) {
    const auto before = listing(out);
    // Asks for a delta as well, so the dry run goes through the costly steps too and still must
    // leave no trace in the folder.
    Output dry = pack_version("1.5.0", {"--set-current", "--delta-from", package().string(), "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(listing(out), before);
    EXPECT_TRUE(contains(dry.out, "would write ")) << dry.out;
    for (const char* name : {"ZorvanTest-1.5.0-full.nupkg", "ZorvanTest-1.5.0-delta_1.4.0.nupkg",
                             "1.5.0.json", "1.5.0.json.sig"})
        EXPECT_TRUE(contains(dry.out, name)) << name;
    EXPECT_TRUE(contains(dry.out, "v1/version"));

    // Not even a folder that does not exist yet.
    const fs::path fresh = temp.path() / "fresh";
    Output dry_fresh = pack(fresh, {"--set-current", "--dry-run", "--json"});
    ASSERT_EQ(dry_fresh.status, 0) << dry_fresh.err;
    EXPECT_FALSE(fs::exists(fresh));
    const auto document = nlohmann::json::parse(dry_fresh.out);
    EXPECT_EQ(document["dry_run"], true);
    // Package, manifest, signature and version document; there is no delta, because this folder
    // has no earlier release to build one from.
    ASSERT_EQ(document["files"].size(), 4u);
    for (const auto& file : document["files"]) EXPECT_EQ(file["action"], "would write");

    // What a dry run announces is what a real run writes.
    Output real = pack(fresh, {"--set-current", "--json"});
    ASSERT_EQ(real.status, 0) << real.err;
    const auto written = nlohmann::json::parse(real.out);
    // Comparing by position is possible because both reports use the same order and the count was
    // asserted above. Equal digests mean that the dry run computed the real bytes and did not
    // merely list names.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written["files"][i]["sha256"], document["files"][i]["sha256"]);
        EXPECT_EQ(written["files"][i]["name"], document["files"][i]["name"]);
    }
}

TEST_F(PublishedRelease, JsonNamesWhatWasWrittenInUploadOrder) {
    Output packed = pack_version("1.5.0", {"--set-current", "--delta-from", package().string(), "--json"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const auto document = nlohmann::json::parse(packed.out);  // one document, nothing else on stdout
    EXPECT_EQ(document["version"], "1.5.0");
    EXPECT_EQ(document["dry_run"], false);
    std::vector<std::string> kinds, names;
    for (const auto& file : document["files"]) {
        kinds.push_back(file["kind"]);
        names.push_back(file["name"]);
        const fs::path path = file["path"].get<std::string>();
        // `name` is relative to the output folder, so the same text can serve as the path on the
        // server, while `path` is where the file lies now.
        EXPECT_EQ(path, out / file["name"].get<std::string>());
        EXPECT_EQ(file["size"], fs::file_size(path)) << path;
        EXPECT_EQ(file["sha256"], test::sha256_file_hex(path)) << path;
        EXPECT_EQ(file["action"], "written");
    }
    // The order matters to whoever uploads the files one after another: the version document comes
    // last, so clients hear of a version when its package, manifest and signature are already
    // there.
    EXPECT_EQ(kinds, (std::vector<std::string>{"package", "delta", "manifest", "signature", "current"}));
    EXPECT_EQ(names, (std::vector<std::string>{"updates/linux/ZorvanTest-1.5.0-full.nupkg",
                                               "updates/linux/ZorvanTest-1.5.0-delta_1.4.0.nupkg",
                                               "updates/linux/1.5.0.json", "updates/linux/1.5.0.json.sig",
                                               "v1/version"}));

    Output again = pack_version("1.5.0", {"--set-current", "--delta-from", package().string(), "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    // Kept in a variable on purpose. Looping over a member of a temporary document would leave the
    // loop with a reference into an object that is already destroyed.
    const nlohmann::json again_document = nlohmann::json::parse(again.out);
    for (const auto& file : again_document["files"]) EXPECT_EQ(file["action"], "unchanged");
}

TEST_F(PublishedRelease, ListShowsReleasesDeltasAndTheCurrentVersion) {
    ASSERT_EQ(pack_version("1.5.0", {"--delta-from", package().string()}).status, 0);
    // Listed in version order, 1.10.0 after 1.5.0; the current version stays 1.4.0.
    ASSERT_EQ(
        pack_version("1.10.0", {"--delta-from", (platform_folder(out) / "ZorvanTest-1.5.0-full.nupkg").string()})
            .status,
        0);
    // Two gaps made by hand: a signature of 1.5.0 and a delta file of 1.10.0. Their manifests
    // stay, so the list still knows what should be there and has to report it as absent.
    fs::remove(platform_folder(out) / "1.5.0.json.sig");
    fs::remove(platform_folder(out) / "ZorvanTest-1.10.0-delta_1.5.0.nupkg");

    Output listed = tool({"list", "--out", out.string(), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto document = nlohmann::json::parse(listed.out);
    EXPECT_EQ(document["current"], "1.4.0");
    std::vector<std::string> versions;
    for (const auto& release : document["releases"]) versions.push_back(release["version"]);
    // Versions are compared as numbers. Sorted as text, 1.10.0 would come before 1.4.0.
    EXPECT_EQ(versions, (std::vector<std::string>{"1.4.0", "1.5.0", "1.10.0"}));
    const auto& middle = document["releases"][1];
    EXPECT_EQ(middle["platform"], "linux");
    EXPECT_EQ(middle["signature"], false);
    EXPECT_EQ(middle["package"]["name"], "updates/linux/ZorvanTest-1.5.0-full.nupkg");
    EXPECT_EQ(middle["package"]["sha256"],
              test::sha256_file_hex(platform_folder(out) / "ZorvanTest-1.5.0-full.nupkg"));
    EXPECT_EQ(middle["package"]["present"], true);
    ASSERT_EQ(middle["deltas"].size(), 1u);
    EXPECT_EQ(middle["deltas"][0]["from"], "1.4.0");
    EXPECT_EQ(middle["deltas"][0]["present"], true);
    // The delta is still listed although its file is gone: the entry comes from the manifest, and
    // `present` tells about the file.
    EXPECT_EQ(document["releases"][2]["deltas"][0]["present"], false);
    EXPECT_TRUE(document["releases"][0]["deltas"].empty());

    Output text = tool({"list", "--out", out.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "release 1.4.0 (linux), current\n"));
    EXPECT_TRUE(contains(text.out, "ZorvanTest-1.10.0-delta_1.5.0.nupkg"));
    EXPECT_TRUE(contains(text.out, "(missing)"));
    // The current version is the last line of the text. It is still 1.4.0, because neither of the
    // later packs was run with --set-current.
    EXPECT_TRUE(text.out.ends_with("current   1.4.0\n")) << text.out;
    EXPECT_EQ(tool({"list", "--out", (temp.path() / "nowhere").string()}).status, 2);
}

TEST_F(PublishedRelease, AKilledRunsLeftoversGoWithTheNextRun) {
    // What a SIGKILL leaves: the staging folder, and the scratch files of earlier tool versions.
    const fs::path staging = out / ".zorvan-release-tmp";
    write_file(staging / "ZorvanTest-1.5.0-full.nupkg.Xy12Ab", std::string(4096, 'p'));
    write_file(platform_folder(out) / ".ZorvanTest-1.5.0-full.nupkg.tmp-4242", "half");
    write_file(platform_folder(out) / ".ZorvanTest-1.5.0-full.nupkg.tmp-4242.aB3dE9", "half");
    write_file(out / "v1" / ".version.tmp-77", "half");
    // Not the tool's: kept.
    write_file(platform_folder(out) / ".notes.tmp-draft", "mine");
    Output packed = pack_version("1.5.0");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_FALSE(fs::exists(staging));
    std::set<std::string> hidden;
    // Looks at the three folders where leftovers were placed, each without its sub-folders, and
    // collects the names that start with a dot. The exact comparison then checks both sides: the
    // scratch files are gone and the foreign file is kept.
    for (const fs::path& folder : {out, platform_folder(out), out / "v1"})
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("."))
                hidden.insert(entry.path().filename().string());
    EXPECT_EQ(hidden, std::set<std::string>{".notes.tmp-draft"});
}

// A large game folder, so that a stop lands inside each step of pack.
class StoppedPack : public PublishedRelease {
public:
    void SetUp() override {
        // Publishes 1.4.0 from the small folder before the big file is added. The preparation
        // stays short that way, and only the runs under test have 160 MiB to work through.
        PublishedRelease::SetUp();
        // Compressible but not trivially so: deflate has work to do.
        std::string block(1 << 20, '\0');
        std::uint64_t state = 88172645463325252ull;
        std::ofstream big(game / "data" / "big.dat", std::ios::binary);
        for (int i = 0; i < 160; ++i) {
            for (char& c : block) {
                // The state runs on from one block to the next, so the 160 blocks differ from each
                // other and cannot be packed as repeats.
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // Takes four random bits for each byte, which gives one of the 16 letters from 'a'
                // to 'p'. Deflate can reduce that to about half and has to work through all of it.
                c = static_cast<char>('a' + (state & 15));
            }
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
};

TEST_F(StoppedPack, NothingIsLeftAndALaterRunSucceeds) {
    const fs::path staging = out / ".zorvan-release-tmp";
    const std::string package_name = "ZorvanTest-1.5.0-full.nupkg";
    const std::string delta_name = "ZorvanTest-1.5.0-delta_1.4.0.nupkg";
    // Tells whether some file in the staging folder matches by name and size. The tool creates,
    // renames and removes files while this looks, so errors are taken as codes and not as
    // exceptions. A file that vanishes before its size is read is skipped, and a missing folder
    // gives false, after which the caller polls again.
    auto staged = [&](std::function<bool(const fs::path&, std::uintmax_t)> match) {
        std::error_code error;
        for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
            const std::uintmax_t size = fs::file_size(it->path(), error);
            if (!error && match(it->path().filename(), size)) return true;
        }
        return false;
    };
    struct Point {
        const char* what;
        std::function<bool()> reached;
    };
    // Each point is recognised from outside, by what lies in the staging folder. It exists but is
    // empty while the game's files are hashed; then a file grows under another name than the
    // package's; then the package has its final name; last, the delta has its own. The limit of 8
    // MiB makes sure that the writing is well under way.
    const std::vector<Point> points = {
        {"hashing the game's files",
         [&] {
             std::error_code error;
             return fs::is_directory(staging, error) && fs::is_empty(staging, error) && !error;
         }},
        {"writing the package",
         [&] {
             return !staged([&](const fs::path& name, std::uintmax_t) { return name == package_name; }) &&
                    staged([&](const fs::path&, std::uintmax_t size) { return size > (8u << 20); });
         }},
        {"checking the finished package",
         [&] { return staged([&](const fs::path& name, std::uintmax_t) { return name == package_name; }); }},
        {"proving the delta",
         [&] { return staged([&](const fs::path& name, std::uintmax_t) { return name == delta_name; }); }},
    };
    // Holds the program itself as the first element, since Process takes a complete argument list.
    // The last run of the test drops it again because tool() adds its own.
    const std::vector<std::string> args = {TOOL,
                                           "pack",
                                           "--game-folder",
                                           game.string(),
                                           "--version",
                                           "1.5.0",
                                           "--secret-key",
                                           fixture("release.secret"),
                                           "--out",
                                           out.string(),
                                           "--set-current",
                                           "--delta-from",
                                           package().string()};
    const auto before = listing(out);
    fs::copy(out, temp.path() / "pristine", fs::copy_options::recursive);
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        bool stopped = false;
        // A loaded machine may run past a short step before the poll sees it: then it is tried again.
        for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
            Process packing(args, temp.path(), "pack");
            ASSERT_TRUE(packing.started());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            bool reached = false;
            // Looks at the folder first, so a point reached just before the process ends still
            // counts. The loop also ends when the process is done or the time is up, and then
            // `reached` stays false.
            while (!(reached = point.reached()) && std::chrono::steady_clock::now() < deadline &&
                   !packing.wait(std::chrono::milliseconds(0)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The long grace leaves the tool time to clean up after SIGTERM. An early SIGKILL
            // would leave the staging folder behind and make the test fail for a reason of its own
            // making.
            const int status = packing.stop(std::chrono::seconds(60));
            // A stop while the files are moved into place waits for the last one: that run was done too.
            if (!reached || status == 0 || contains(packing.err(), "in place")) {
                // It finished first: back to the published state for the next attempt.
                ASSERT_TRUE(status == 0 || status == 2) << packing.err();
                // A run that finished has published 1.5.0. Without going back to the copy, the
                // next attempt would find the release in place and have nothing to do at the point
                // it waits for.
                fs::remove_all(out);
                fs::copy(temp.path() / "pristine", out, fs::copy_options::recursive);
                continue;
            }
            stopped = true;
            // A stopped run reports status 2, says so on stderr, prints nothing on stdout and
            // leaves the folder as it was. All four are needed for a script to know that nothing
            // was published.
            EXPECT_EQ(status, 2) << packing.err();
            EXPECT_TRUE(contains(packing.err(), "stopped")) << packing.err();
            EXPECT_EQ(listing(out), before);
            EXPECT_EQ(packing.out(), "");
        }
        EXPECT_TRUE(stopped) << "the run always ended before the stop";
    }
    // Runs on the folder that the stopped runs left, not on a fresh copy, so anything harmful they
    // had left there would show here.
    Output later = tool(std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(check_package(platform_folder(out) / "1.5.0.json", platform_folder(out) / package_name).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(out / "v1" / "version"))["version"], "1.5.0");
}

// Runs the tool with only its standard error on a pseudo-terminal; prints what the terminal got
// after a line "--terminal--", and exits with the tool's status.
constexpr const char* ON_A_TERMINAL = R"(
import os, pty, subprocess, sys
main, side = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=side)
os.close(side)
seen = b''
while True:
    try:
        chunk = os.read(main, 65536)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
status = child.wait()
sys.stdout.flush()
sys.stdout.buffer.write(b'--terminal--\n' + seen)
sys.exit(status)
)";

TEST_F(StoppedPack, ProgressOnlyOnATerminal) {
    const std::vector<std::string> args = {
        "pack",         "--game-folder",           game.string(),  "--version",       "1.5.0",
        "--secret-key", fixture("release.secret"), "--delta-from", package().string()};
    // Each run gets an output folder of its own. With a shared one the second run would find the
    // release published and write nothing, so the two could not be compared.
    const fs::path plain_out = temp.path() / "plain";
    std::vector<std::string> plain = {TOOL};
    plain.insert(plain.end(), args.begin(), args.end());
    plain.insert(plain.end(), {"--out", plain_out.string()});
    Output quiet = run(plain);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    const fs::path shown_out = temp.path() / "shown";
    // Everything after the script's text arrives as its arguments, so the script starts the tool
    // with exactly the options of the plain run.
    std::vector<std::string> terminal = {"python3", "-c", ON_A_TERMINAL, TOOL};
    terminal.insert(terminal.end(), args.begin(), args.end());
    terminal.insert(terminal.end(), {"--out", shown_out.string()});
    Output shown = run(terminal);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    const auto split = shown.out.find("--terminal--\n");
    ASSERT_NE(split, std::string::npos) << shown.out;
    std::string standard_out = shown.out.substr(0, split);
    // 13 is the length of the marker with its newline: twelve characters and one line end. What
    // follows is what the terminal received.
    const std::string on_terminal = shown.out.substr(split + 13);
    // The same lines on standard output, only under another folder name.
    for (std::size_t at; (at = standard_out.find(shown_out.string())) != std::string::npos;)
        standard_out.replace(at, shown_out.string().size(), plain_out.string());
    EXPECT_EQ(standard_out, quiet.out);
    for (const char* part : {"hashing", "packing", "100%", " MiB", "building the delta from 1.4.0",
                             "proving the delta", "checking the package"})
        EXPECT_TRUE(contains(on_terminal, part)) << part << " in:\n" << on_terminal;
    // Percent steps in between, not only the end.
    bool some_percent_between = false;
    // Any step from 1 to 99 will do, since which ones are shown depends on the machine's speed.
    // The space in front keeps "5%" from being found inside "45%".
    for (int percent = 1; percent < 100 && !some_percent_between; ++percent)
        some_percent_between = contains(on_terminal, " " + std::to_string(percent) + "%");
    EXPECT_TRUE(some_percent_between) << on_terminal;
    // Showing progress must not influence the result: both folders have the same names and the
    // same bytes.
    EXPECT_EQ(listing(plain_out), listing(shown_out));
}

}  // namespace
}  // namespace zorvan::tools_test
