// The game-file check against archives written by zip and Python's zipfile, some damaged by hand.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "update/game_files.hpp"

namespace {

namespace fs = std::filesystem;
using zorvan::update::ExpectedFiles;
using zorvan::update::EXTRACT;
using zorvan::update::Sentence;
using zorvan::update::VERIFY;
using zorvan::update::verify_game_files;

// Returns lower-case hex, the spelling in which the passing cases list their digests. "%02x" keeps
// leading zeros, so byte 10 becomes "0a" and the text has 64 characters. The buffer holds two
// digits and the terminator.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Changes ASCII letters only and ignores the locale; digits stay as they are, which suits a hex
// digest.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The test relies on this when it writes damaged bytes back,
// since "Truncated" makes the archive shorter than before.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with a fixed argument list (no shell) in `cwd`; returns its exit status.
int run(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the exec. execv wants non-const pointers,
    // hence the cast.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, so it neither runs the test process's exit handlers nor
        // flushes its copy of the buffered output. 126 and 127 follow the shell's convention for a
        // command that could not be run.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        // Only standard output is silenced; messages on standard error still reach the test log.
        if (null >= 0) dup2(null, STDOUT_FILENO);
        // execv does not search PATH, so the first argument must be a path to the program and not
        // a bare name.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal has no exit status. It gives -1, as a failed fork or wait does,
    // so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Contents of the small game tree that zip packs.
const std::string GAME = "ZorvanGame 1.4.0\n";
// "launcher" names the file Zorvan, which the game tree and with_record() both supply, so the
// record agrees with the package around it.
const std::string RECORD = R"({"id": "ZorvanTest", "version": "1.4.0", "launcher": "Zorvan"})";
const std::string LAUNCHER = "Zorvan launcher 1.4.0\n";

// Compressible and larger than the check's read block, so entries are read in several pieces.
const std::string& level_data() {
    // Built on the first call and then shared, since the trees, the listings and the ZIP64 case
    // all need the same bytes. Each line is 26 bytes long, so the loop stops after 100,000 lines
    // at exactly 2,600,000 bytes.
    static const std::string data = [] {
        std::string text;
        char line[64];
        for (int i = 0; text.size() < 2'600'000; ++i) {
            std::snprintf(line, sizeof line, "tile %07d height %05d\n", i, (i * 7919) % 65521);
            text += line;
        }
        return text;
    }();
    return data;
}

// The correct listing for the game tree as zip packs it. The folder data/saves/ is left out on
// purpose: directory entries are not listed, and "ListedDirectory" shows that listing one fails.
ExpectedFiles full_listing() {
    return {{"ZorvanGame.exe", sha256_hex(GAME)},
            {"install.json", sha256_hex(RECORD)},
            {"Zorvan", sha256_hex(LAUNCHER)},
            {"data/level.bin", sha256_hex(level_data())},
            {"data/empty.bin", sha256_hex("")}};
}

// Applies one change to a fresh copy of the good listing, so each case differs from a passing one
// in a single respect. The change runs before this returns, so a lambda may capture the caller's
// locals by reference.
template <class Change>
ExpectedFiles full_listing_with(Change change) {
    ExpectedFiles files = full_listing();
    change(files);
    return files;
}

// Writes each (name, method, content) as given, leading slashes and backslashes included. "@path"
// content is read from that file. With "zip64", zipfile's limits are lowered so it writes every
// ZIP64 record that a package above 4 GiB would carry.
constexpr const char* PYTHON_ZIP = R"(
import sys, zipfile
out, mode, *entries = sys.argv[1:]
if mode == "zip64":
    zipfile.ZIP64_LIMIT = 0
    zipfile.ZIP_FILECOUNT_LIMIT = 0
methods = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED, "lzma": zipfile.ZIP_LZMA}
with zipfile.ZipFile(out, "w") as archive:
    for name, method, content in zip(entries[0::3], entries[1::3], entries[2::3]):
        data = open(content[1:], "rb").read() if content.startswith("@") else content.encode()
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = methods[method]
        info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
        with archive.open(info, "w", force_zip64=(mode == "zip64")) as entry:
            entry.write(data)
)";

// The link has a tree of its own because the recursive runs would otherwise pack game.lnk too, as
// an entry that full_listing() does not have.
struct Trees {
    fs::path game;  // ZorvanGame.exe, install.json, data/level.bin, data/empty.bin, data/saves/
    fs::path link;  // ZorvanGame.exe and game.lnk -> ZorvanGame.exe
};

using Maker = std::function<void(const Trees&, const fs::path& out)>;

Maker zip_tool(std::vector<std::string> options, bool in_link_tree = false) {
    // The options are captured by value because the maker runs long after this call has returned.
    return [options, in_link_tree](const Trees& trees, const fs::path& out) {
        std::vector<std::string> args{ZIP_PROGRAM, "-q", "-X"};
        args.insert(args.end(), options.begin(), options.end());
        // The archive path must come before the files to pack. It goes in fourth place, after the
        // program, -q and -X, so the options {"-r", "."} give: zip -q -X out -r .
        args.insert(args.begin() + 3, out.string());
        // A failed ASSERT leaves only this lambda, so the test that calls the maker checks
        // HasFatalFailure() itself.
        ASSERT_EQ(run(args, in_link_tree ? trees.link : trees.game), 0) << "zip failed";
    };
}

// Three strings per entry, in the order in which the script takes its arguments apart in steps of
// three.
struct PyEntry {
    std::string name, method, content;
};

// Every package carries its record and the launcher it names; the names under test come first.
std::vector<PyEntry> with_record(std::vector<PyEntry> entries) {
    entries.push_back({"install.json", "stored", RECORD});
    entries.push_back({"Zorvan", "deflated", LAUNCHER});
    return entries;
}
// The listing side of with_record(). Python-made packages that should pass use the two together,
// since an archive entry without a listing fails just as a listing without an entry does.
ExpectedFiles listed_with_record(ExpectedFiles files) {
    files["install.json"] = sha256_hex(RECORD);
    files["Zorvan"] = sha256_hex(LAUNCHER);
    return files;
}

Maker python_zip(std::vector<PyEntry> entries, bool zip64 = false) {
    return [entries, zip64](const Trees& trees, const fs::path& out) {
        // With -c the script's own arguments start after its text, so sys.argv[1:] begins with the
        // output path and the mode.
        std::vector<std::string> args{PYTHON_PROGRAM, "-c", PYTHON_ZIP, out.string(), zip64 ? "zip64" : "plain"};
        for (const PyEntry& e : entries) {
            args.push_back(e.name);
            args.push_back(e.method);
            // "@data/level.bin" becomes "@" plus the full path in the game tree, and the script
            // reads the file itself. Passed directly, 2,600,000 bytes would exceed what Linux
            // allows for a single argument.
            args.push_back(e.content.starts_with("@") ? "@" + (trees.game / e.content.substr(1)).string()
                                                      : e.content);
        }
        ASSERT_EQ(run(args, trees.game), 0) << "python zipfile failed";
    };
}

const std::string STORED_TEXT = "stored entry whose bytes are flipped in the archive";
std::string flipped_text() {
    std::string text = STORED_TEXT;
    // The same change that "CrcMismatch" makes in the archive: index 7 is the "e" of "entry", and
    // flipping its lowest bit turns "stored entry" into "stored dntry". The length is unchanged,
    // so only the content and its checksum disagree.
    text[7] ^= 0x01;
    return text;
}

struct Case {
    const char* name;
    // A function and not a ready file, because the table is built when the tests are registered,
    // before SetUpTestSuite has made the trees.
    Maker make;
    std::function<void(std::string&)> damage;  // applied to the archive's bytes when set
    ExpectedFiles listed;
    // The sentence is compared exactly, while the reason below needs only to occur in the
    // technical cause.
    std::optional<Sentence> outcome;  // empty: the package passes
    std::string reason = {};          // part of the technical cause
    std::string archive_holds = {};   // bytes the made archive must contain for the case to mean anything
};

// Each row gives a name, a maker, optional damage, the listing and the expected outcome. Failing
// rows aim at one rule at a time, and the text they look for in the reason shows that this rule,
// not some other, stopped the package.
std::vector<Case> cases() {
    const std::string game = sha256_hex(GAME);
    return {
        {"ZipWithDirectoryEntries", zip_tool({"-r", "."}), {}, full_listing(), {}, {}, "data/saves/"},
        {"ZipStoredOnly", zip_tool({"-r", "-0", "."}), {}, full_listing(), {}},
        {"ExtraEntry", zip_tool({"-r", "."}), {},
         full_listing_with([](ExpectedFiles& f) { f.erase("data/empty.bin"); }), VERIFY, "not listed"},
        {"MissingEntry", zip_tool({"-r", "."}), {},
         full_listing_with([](ExpectedFiles& f) { f["data/other.bin"] = sha256_hex("x"); }), VERIFY, "missing"},
        {"ListedDirectory", zip_tool({"-r", "."}), {},
         full_listing_with([](ExpectedFiles& f) { f["data/saves/"] = sha256_hex(""); }), VERIFY,
         "missing from package \"data/saves/\""},
        {"NameCaseMatters", zip_tool({"-r", "."}), {},
         full_listing_with([&](ExpectedFiles& f) { f.erase("ZorvanGame.exe");
                                    // Together with the erase, this renames the key and keeps the
                                    // right digest, so nothing but the letter case of the name
                                    // differs.
                                    f["zorvangame.exe"] = game; }),
         VERIFY, "not listed"},
        {"DigestInCapitals", zip_tool({"-r", "."}), {},
         full_listing_with([&](ExpectedFiles& f) { f["ZorvanGame.exe"] = upper(game); }), VERIFY, "digest differs"},
        {"DigestOfOtherContent", zip_tool({"-r", "."}), {},
         full_listing_with([](ExpectedFiles& f) { f["data/level.bin"] = sha256_hex(RECORD); }), VERIFY,
         "digest differs"},
        {"DigestCutShort", zip_tool({"-r", "."}), {},
         full_listing_with([&](ExpectedFiles& f) { f["ZorvanGame.exe"] = game.substr(0, 63); }), VERIFY,
         "digest differs"},
        {"SymbolicLinkListed", zip_tool({"-y", "ZorvanGame.exe", "game.lnk"}, true), {},
         {{"ZorvanGame.exe", game}, {"game.lnk", sha256_hex("ZorvanGame.exe")}}, VERIFY, "symbolic link"},
        {"Bzip2ByZip", zip_tool({"-Z", "bzip2", "-r", "."}), {}, full_listing(), VERIFY, "compression method"},
        {"EncryptedByZip", zip_tool({"-P", "secret", "-r", "."}), {}, full_listing(), VERIFY, "encrypted"},
        {"LzmaByPython", python_zip({{"a.txt", "lzma", "lzma content"}}), {}, {{"a.txt", sha256_hex("lzma content")}},
         VERIFY, "compression method"},
        {"DuplicateName",
         python_zip({{"ZorvanGame.exe", "deflated", GAME}, {"ZorvanGame.exe", "deflated", GAME}}), {},
         {{"ZorvanGame.exe", game}}, VERIFY},
        // Raw bytes C3 A9 without the UTF-8 flag are code page 437's "├⌐", the second entry's name.
        {"DuplicateAfterNameDecoding",
         python_zip({{"QQ.txt", "stored", "d"}, {"\xe2\x94\x9c\xe2\x8c\x90.txt", "stored", "d"}}),
         [](std::string& bytes) {
             // The name stands in both the local header and the central directory, so the loop
             // runs until neither is left. Two bytes replace two, which keeps every offset and
             // length field valid. "QQ.txt" is plain ASCII, so zipfile writes it without the UTF-8
             // flag.
             for (std::size_t at; (at = bytes.find("QQ.txt")) != std::string::npos;) bytes.replace(at, 2, "\xc3\xa9");
         },
         {{"\xe2\x94\x9c\xe2\x8c\x90.txt", sha256_hex("d")}}, VERIFY, "twice"},
        {"ClimbsOut", python_zip({{"a/../../x", "stored", "x"}}), {}, {{"a/../../x", sha256_hex("x")}}, VERIFY,
         "unsafe"},
        {"ClimbsOutWithBackslashes", python_zip({{"data\\..\\..\\x", "stored", "x"}}), {},
         {{"data\\..\\..\\x", sha256_hex("x")}}, VERIFY, "unsafe"},
        {"DirectoryClimbsOut", python_zip({{"a", "stored", "x"}, {"../saves/", "stored", ""}}), {},
         {{"a", sha256_hex("x")}}, VERIFY, "unsafe entry name \"../saves/\""},
        {"FirstFailingEntryEnds", python_zip({{"extra.txt", "stored", "x"}, {"a/../../x", "stored", "x"}}), {},
         {{"a/../../x", sha256_hex("x")}}, VERIFY, "\"extra.txt\": not listed or listed twice"},
        {"BackslashNameListedExactly", python_zip(with_record({{"data\\file.txt", "deflated", "f"}})), {},
         listed_with_record({{"data\\file.txt", sha256_hex("f")}}), {}},
        {"BackslashNameListedWithSlash", python_zip({{"data\\file.txt", "deflated", "f"}}), {},
         {{"data/file.txt", sha256_hex("f")}}, VERIFY, "not listed"},
        {"LeadingSlashListedWithIt", python_zip(with_record({{"/abs.txt", "stored", "abs"}})), {},
         listed_with_record({{"/abs.txt", sha256_hex("abs")}}), {}},
        {"LeadingSlashListedWithout", python_zip({{"/abs.txt", "stored", "abs"}}), {},
         {{"abs.txt", sha256_hex("abs")}}, VERIFY, "not listed"},
        {"Zip64", python_zip(with_record({{"data/", "stored", ""}, {"data/level.bin", "stored", "@data/level.bin"},
                                          {"ZorvanGame.exe", "deflated", GAME}}),
                             true),
         {}, listed_with_record({{"data/level.bin", sha256_hex(level_data())}, {"ZorvanGame.exe", game}}), {}, {},
         std::string("PK\x06\x06", 4)},
        // 0x82 and 0x81 in a name without the UTF-8 flag are code page 437's é and ü.
        {"NamesAsText", python_zip(with_record({{"caf\xc3\xa9.txt", "stored", "u"}, {"m#sli.txt", "stored", "c"}})),
         [](std::string& bytes) {
             // "m#sli" is an ASCII placeholder for the same purpose: zipfile leaves the UTF-8 flag
             // off, and swapping the single byte "#" for 0x81 in both headers makes it a code page
             // 437 name without moving anything.
             for (std::size_t at; (at = bytes.find("m#sli")) != std::string::npos;) bytes[at + 1] = '\x81';
         },
         listed_with_record({{"caf\xc3\xa9.txt", sha256_hex("u")}, {"m\xc3\xbcsli.txt", sha256_hex("c")}}), {}},
        {"Truncated", zip_tool({"-r", "."}), [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
         full_listing(), VERIFY, "not a readable ZIP"},
        {"NotAZip", [](const Trees&, const fs::path& out) { write_bytes(out, RECORD); }, {}, full_listing(), VERIFY,
         "not a readable ZIP"},
        // The listed digest is the damaged content's, so only the CRC-32 can catch it.
        {"CrcMismatch", python_zip({{"s.txt", "stored", STORED_TEXT}}),
         [](std::string& bytes) { bytes[bytes.find(STORED_TEXT) + 7] ^= 0x01; },
         {{"s.txt", sha256_hex(flipped_text())}}, VERIFY, "CRC"},
        // Both copies of a deflated entry's CRC-32 changed, so the headers agree and the content is right.
        {"CrcFieldWrong", python_zip({{"d.txt", "deflated", STORED_TEXT}}),
         [](std::string& bytes) {
             // In a local file header the CRC-32 starts at offset 14, and the only entry's header
             // starts at byte 0 of the archive.
             bytes[14] ^= 0x01;
             // In a central directory header, found by its signature, the CRC-32 starts at offset
             // 16. Changing one copy alone would make the two headers disagree, which is a
             // different failure.
             bytes[bytes.find("PK\x01\x02") + 16] ^= 0x01;
         },
         {{"d.txt", sha256_hex(STORED_TEXT)}}, VERIFY, "CRC"},
        {"DamagedLocalHeader", python_zip({{"s.txt", "stored", STORED_TEXT}}),
         [](std::string& bytes) { bytes[0] = 'X'; }, {{"s.txt", sha256_hex(STORED_TEXT)}}, VERIFY,
         "not a readable ZIP"},
        // An extractor that trusts local headers would write a file under a name nobody checked.
        {"LocalNameDiffers", python_zip({{"s.txt", "stored", STORED_TEXT}}),
         [](std::string& bytes) { bytes[bytes.find("s.txt")] = 't'; }, {{"s.txt", sha256_hex(STORED_TEXT)}}, VERIFY,
         "not a readable ZIP"},
        {"EmptyArchive",
         [](const Trees&, const fs::path& out) { write_bytes(out, std::string("PK\x05\x06", 4) + std::string(18, '\0')); },
         {}, {{"ZorvanGame.exe", game}}, VERIFY, "no installation record"},
        {"MissingPackage", [](const Trees&, const fs::path&) {}, {}, full_listing(), EXTRACT},
        {"PackageIsAFolder", [](const Trees&, const fs::path& out) { fs::create_directory(out); }, {}, full_listing(),
         EXTRACT},
    };
}

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GameFiles : public ::testing::TestWithParam<Case> {
protected:
    // The trees are built once and shared by all cases, which only read them; packages are written
    // beside them in root_. Changing a tree inside a test would alter the input of every later
    // case.
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "zorvan-game-files-XXXXXX").string();
        // mkdtemp fills in the six X characters within the string's own buffer, so pattern holds
        // the real folder name afterwards. That is why it is copied into root_ only after the
        // call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        trees_ = {root_ / "game", root_ / "link"};
        fs::create_directories(trees_.game / "data" / "saves");
        write_bytes(trees_.game / "ZorvanGame.exe", GAME);
        write_bytes(trees_.game / "install.json", RECORD);
        write_bytes(trees_.game / "Zorvan", LAUNCHER);
        write_bytes(trees_.game / "data" / "level.bin", level_data());
        write_bytes(trees_.game / "data" / "empty.bin", "");
        fs::create_directories(trees_.link);
        write_bytes(trees_.link / "ZorvanGame.exe", GAME);
        // The target is relative, and with -y zip stores that text as the entry's content.
        // "SymbolicLinkListed" therefore lists the digest of "ZorvanGame.exe" as text, so the
        // digest cannot be what fails.
        fs::create_symlink("ZorvanGame.exe", trees_.link / "game.lnk");
    }
    static void TearDownTestSuite() {
        // With an error code given, remove_all reports a failure there and does not throw out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    static inline fs::path root_;
    static inline Trees trees_;
};

TEST_P(GameFiles, Outcome) {
    const Case& c = GetParam();
    // Case names are unique, so packages do not collide in the shared folder.
    const fs::path package = root_ / (std::string(c.name) + ".nupkg");
    c.make(trees_, package);
    // Stops here when the maker failed, since an ASSERT inside it could not end this test.
    ASSERT_FALSE(HasFatalFailure());
    if (c.damage) {
        std::string bytes = read_bytes(package);
        c.damage(bytes);
        write_bytes(package, bytes);
    }
    // "MissingPackage" and "PackageIsAFolder" leave no regular file, so there are no bytes to read
    // before or compare after.
    const bool is_file = fs::is_regular_file(package);
    // Read after the damage has been applied, so this is exactly what the check is given.
    const std::string before = is_file ? read_bytes(package) : "";
    if (!c.archive_holds.empty()) {
        // Guards against a case that passes for the wrong reason. If the tool wrote no ZIP64
        // record or no data/saves/ entry, the package would still verify without having tested
        // what its name promises.
        ASSERT_NE(before.find(c.archive_holds), std::string::npos);
    }

    auto result = verify_game_files(package, c.listed);
    if (!c.outcome) {
        EXPECT_TRUE(result.has_value()) << result.error().reason;
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().sentence, *c.outcome);
        // The actual reason is printed on a mismatch, which shows which rule stopped the package
        // instead.
        EXPECT_NE(result.error().reason.find(c.reason), std::string::npos) << result.error().reason;
    }
    if (is_file) {
        EXPECT_EQ(read_bytes(package), before) << "the package must not be written";
    }
}

// The names must be unique and made of letters, digits or underscores, as googletest requires; the
// same text also names the package file.
INSTANTIATE_TEST_SUITE_P(Packages, GameFiles, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
namespace {

// Entries are checked on all cores, yet the reason names the first failing entry in archive order,
// whichever thread finished first: a large bad entry early, small ones later, structure failures last.
struct OrderCase {
    const char* name;
    // Entries whose listed digest is replaced by a wrong one. Their order here has no effect on
    // the archive: "TwoSmall" gives f50 before f20 and still expects f20 to be named.
    std::vector<std::string> bad_digests;
    // Adds a file that the listing lacks, packed after all the others.
    bool unlisted_last_entry;
    std::string reason;
};

// Has no shared state: each case builds a folder of its own.
class FirstFailureInEntryOrder : public ::testing::TestWithParam<OrderCase> {};

// In "LargeEarlyAndSmallLate" both a.bin and f60.txt are bad. A thread reaches the verdict on
// f60.txt long before a.bin has been read through, yet a.bin must be named. Reporting the first
// failure to finish would fail here.
TEST_P(FirstFailureInEntryOrder, DecidesTheReason) {
    const OrderCase& c = GetParam();
    // The process id and the case name keep runs that overlap in time apart.
    const fs::path root = fs::temp_directory_path() / ("zorvan-order-" + std::to_string(getpid()) + c.name);
    // Process ids are reused, so a folder from an earlier run may have this name. An old p.nupkg
    // in it matters, because zip updates an existing archive and would keep its entries.
    fs::remove_all(root);
    const fs::path tree = root / "tree";
    fs::create_directories(tree);
    ExpectedFiles listed;
    // "a.bin" comes first in the archive and takes by far the longest to read.
    std::string large(24 << 20, '\0');
    // Fills 24 MiB, that is 25,165,824 bytes, with varying values, which makes reading and hashing
    // this entry far slower than any of the small ones.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<std::pair<std::string, std::string>> files = {{"a.bin", large}};
    for (int i = 0; i < 60; ++i)
        files.push_back({"f" + std::to_string(10 + i) + ".txt", "file " + std::to_string(i)});
    // Appended last because zip stores files in the order given on its command line, so this
    // vector's order is the archive's order.
    if (c.unlisted_last_entry) files.push_back({"z-unlisted.txt", "not in the manifest"});
    std::vector<std::string> args = {"/usr/bin/zip", "-q", "-0", (root / "p.nupkg").string()};
    for (const auto& [name, content] : files) {
        write_bytes(tree / name, content);
        args.push_back(name);
        // The extra file is packed but kept out of the listing, which is the structure failure
        // that the last two cases rely on.
        if (name != "z-unlisted.txt") listed[name] = sha256_hex(content);
    }
    // Must follow the loop above, which would otherwise put the correct digests back. The names
    // are already keys, so the number of listed files does not change.
    for (const std::string& name : c.bad_digests) listed[name] = sha256_hex("something else");
    ASSERT_EQ(run(args, tree), 0);

    auto result = verify_game_files(root / "p.nupkg", listed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().sentence, VERIFY);
    // Looks for the quoted entry name, so the check is about which entry was reported and not
    // merely that one was.
    EXPECT_NE(result.error().reason.find(c.reason), std::string::npos) << result.error().reason;
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, FirstFailureInEntryOrder,
    ::testing::Values(
        OrderCase{
            "LargeEarlyAndSmallLate", {"a.bin", "f60.txt"}, false, "\"a.bin\": digest differs"},
        OrderCase{"TwoSmall", {"f50.txt", "f20.txt"}, false, "\"f20.txt\""},
        OrderCase{"ContentBeforeStructure", {"f30.txt"}, true, "\"f30.txt\": digest differs"},
        OrderCase{"StructureAfterGoodContent", {}, true, "\"z-unlisted.txt\": not listed or listed twice"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
