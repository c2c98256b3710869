// Where the package reader puts an entry, and which names it refuses: the same answers for the
// launcher's check and the updater, whatever the archiver wrote.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/package.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

struct NameCase {
    const char* name;
    std::optional<const char*> destination;  // nullopt: refused
};

TEST(PackageEntryDestination, PrefixesDroppedBackslashesSeparateHostileNamesRefused) {
    const NameCase cases[] = {
        {"install.json", "install.json"},
        {"data/level1.txt", "data/level1.txt"},
        {"data//./x/../level1.txt", "data/level1.txt"},
        {"data/", "data"},
        {"./", ""},
        // Written by some Windows archivers, or by hand: kept inside the game folder.
        {"/abs.txt", "abs.txt"},
        {"\\abs.txt", "abs.txt"},
        {"C:/win.txt", "win.txt"},
        {"C:x.txt", "x.txt"},
        {"data\\bs.txt", "data/bs.txt"},
        {"a/..\\b.txt", "b.txt"},
        {"...a", "...a"},
        {"con.d/x", std::nullopt},
        {"console.txt", "console.txt"},
        {"COM10", "COM10"},
        // Climbing out.
        {"", std::nullopt},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"C:../x", std::nullopt},
        {"a/..\\..\\x", std::nullopt},
        // Names Windows cannot hold as ordinary files.
        {"CON", std::nullopt},
        {"data/aux.txt", std::nullopt},
        {"nul", std::nullopt},
        {"Com1.log", std::nullopt},
        {"lpt9", std::nullopt},
        {"CON .txt", std::nullopt},
        {"name:stream", std::nullopt},
        {"data/x:y/z", std::nullopt},
        {"trailing.", std::nullopt},
        {"trailing ", std::nullopt},
        {"dir./x", std::nullopt},
        {"...", std::nullopt},
        {"what?", std::nullopt},
        {"a<b", std::nullopt},
        {"tab\there", std::nullopt},
    };
    for (const NameCase& c : cases) {
        auto destination = package_entry_destination(c.name);
        if (c.destination) {
            ASSERT_TRUE(destination) << c.name << ": " << destination.error();
            EXPECT_EQ(destination->generic_string(), *c.destination) << c.name;
        } else {
            EXPECT_FALSE(destination) << c.name << " -> " << destination->generic_string();
        }
    }
}

TEST(PackageFileName, AnnouncesItsVersion) {
    EXPECT_EQ(version_from_package_name("ZorvanTest-1.4.0-full.nupkg", "ZorvanTest")->to_string(), "1.4.0");
    EXPECT_EQ(version_from_package_name("zorvantest-1.4.0-rc.1-FULL.NUPKG", "ZorvanTest")->to_string(),
              "1.4.0-rc.1");
    for (const char* name :
         {"ZorvanTest-1.4-full.nupkg", "Other-1.4.0-full.nupkg", "ZorvanTest-1.4.0-delta.nupkg",
          "ZorvanTest-1.4.0.nupkg", "ZorvanTest--full.nupkg"}) {
        EXPECT_FALSE(version_from_package_name(name, "ZorvanTest")) << name;
    }
}

class Discard : public PackageVisitor {
    struct Sink : ContentSink {
        std::expected<void, std::string> data(std::span<const unsigned char>) override { return {}; }
        std::expected<void, std::string> finish() override { return {}; }
    };

public:
    std::expected<std::unique_ptr<ContentSink>, std::string> content(const PackageEntry&) override {
        return std::make_unique<Sink>();
    }
};

struct TwinCase {
    const char* first;
    const char* second;
    bool one_name;  // the same entry where names are compared as NTFS compares them
};

// Windows maps every UTF-16 unit through its case table when it compares names, so a package
// holding both names of a pair would lose one of them on a player's disk, whatever the script.
TEST(PackageNames, NamesOneOnWindowsAreOneEntry) {
    const TwinCase cases[] = {
        {"data/level.txt", "DATA/LEVEL.TXT", true},
        {"data/\xc3\x84.txt", "data/\xc3\xa4.txt", true},                        // Ä ä
        {"\xc7\x85.txt", "\xc7\x86.txt", true},                                  // ǅ ǆ (title case)
        {"\xc7\x84.txt", "\xc7\x85.txt", true},                                  // Ǆ ǅ
        {"\xc4\x80/x", "\xc4\x81/x", true},                                      // Ā ā
        {"\xce\xb1\xce\xb2\xce\xb3.txt", "\xce\x91\xce\x92\xce\x93.txt", true},  // αβγ ΑΒΓ
        {"\xcf\x83.txt", "\xcf\x82.txt", true},                                  // σ ς
        {"\xd0\x94\xd0\xbe\xd0\xbc/\xd1\x91", "\xd0\xb4\xd0\xbe\xd0\xbc/\xd0\x81", true},  // Дом/ё дом/Ё
        {"\xef\xbc\xa1.txt", "\xef\xbd\x81.txt", true},                                    // Ａ ａ
        {"saves/\xc3\x84rger/a", "saves/\xc3\xa4rger/b", false},  // one folder, two files
        {"\xc3\x9f.txt", "SS.txt", false},                        // ß has no one-unit upper case
        {"\xc3\x9f.txt", "\xe1\xba\x9e.txt", false},              // ß ẞ
        {"\xc3\xa9.txt", "e\xcc\x81.txt", false},                 // é, e + combining acute
        {"\xc3\xa4.txt", "a.txt", false},
        {"\xf0\x90\x90\x80.txt", "\xf0\x90\x90\xa8.txt", false},  // Deseret: outside the BMP
        {"a/\xc3\x84.txt", "b/\xc3\xa4.txt", false},
    };
    for (const TwinCase& c : cases) {
        framework_test::TempDir temp;
        const auto package = temp.path() / "p.nupkg";
        framework_test::write_zip(package,
                                  {{.name = "install.json",
                                    .content = framework_test::record_json("ZorvanTest", "1.4.0", "Zorvan")},
                                   {.name = "Zorvan", .content = "launcher"},
                                   {.name = c.first, .content = "first"},
                                   {.name = c.second, .content = "second"}});
        Discard visitor;
        auto read = read_package(package, {}, visitor);
        if (!c.one_name) {
            EXPECT_TRUE(read) << c.first << " " << c.second << ": " << read.error().reason;
            continue;
        }
        ASSERT_FALSE(read) << c.first << " " << c.second;
        EXPECT_EQ(read.error().kind, PackageFailure::Kind::invalid);
        EXPECT_NE(read.error().reason.find(std::string("\"") + c.first + "\""), std::string::npos)
            << read.error().reason;
        EXPECT_NE(read.error().reason.find(std::string("\"") + c.second + "\""), std::string::npos)
            << read.error().reason;
    }
}

// A file where the other name needs a folder, in another case.
TEST(PackageNames, AFileAndAFolderOfOneNameOnWindowsAreRefused) {
    for (const auto& [first, second] :
         {std::pair{"\xc3\x84", "\xc3\xa4/x.txt"}, std::pair{"DATA/x", "data"}}) {
        framework_test::TempDir temp;
        const auto package = temp.path() / "p.nupkg";
        framework_test::write_zip(package,
                                  {{.name = "install.json",
                                    .content = framework_test::record_json("ZorvanTest", "1.4.0", "Zorvan")},
                                   {.name = "Zorvan", .content = "launcher"},
                                   {.name = first, .content = "first"},
                                   {.name = second, .content = "second"}});
        Discard visitor;
        auto read = read_package(package, {}, visitor);
        ASSERT_FALSE(read) << first << " " << second;
        EXPECT_NE(read.error().reason.find(first), std::string::npos) << read.error().reason;
    }
}

TEST(WindowsNameKey, UpperCasesEachUnitByTheSimpleMapping) {
    EXPECT_EQ(upcase_unit(u'a'), u'A');
    EXPECT_EQ(upcase_unit(u'\u00ff'), u'\u0178');  // ÿ Ÿ, far apart
    EXPECT_EQ(upcase_unit(u'\u0101'), u'\u0100');  // runs that alternate
    EXPECT_EQ(upcase_unit(u'\u0100'), u'\u0100');
    EXPECT_EQ(upcase_unit(u'\u0250'), u'\u2c6f');  // ɐ Ɐ
    EXPECT_EQ(upcase_unit(u'\u00df'), u'\u00df');  // ß: its upper case is two letters
    EXPECT_EQ(upcase_unit(u'1'), u'1');
    EXPECT_EQ(upcase_unit(u'\uffff'), u'\uffff');
    // Bytes that are not UTF-8 stay apart from each other and from every character.
    EXPECT_NE(windows_name_key("\xff"), windows_name_key("\xfe"));
    EXPECT_NE(windows_name_key("\xc3"), windows_name_key("\xc3\x83"));
    EXPECT_EQ(windows_name_key("\xc3\xa4"
                               "b"),
              u"\u00c4B");
}

}  // namespace
}  // namespace zorvan::framework
