/*
 * Checks how an executable's location leads to an installation: reading and writing the
 * install.json record, the rule for plain file names, and the lookup of the folders around the
 * executable. The record tests work on strings alone, while the lookup tests write a root, a
 * folder for the executable, a record and a .portable marker to disk before they call
 * locate_layout and locate_installation with the same path. A layout comes from the folders alone
 * and an installation needs a valid record as well, so the table states the two outcomes
 * separately. Tests share constants but no folders.
 */
#include <gtest/gtest.h>

#include "framework/installation.hpp"
#include "platform/platform.hpp"
#include "scratch_folder.hpp"

namespace zorvan::framework {
namespace {

using framework_test::record_text;
using framework_test::ScratchFolder;
using framework_test::write_text;

TEST(InstallationRecord, ParsesAValidRecord) {
    auto record =
        parse_installation_record(R"({"id": "ZorvanTest", "version": "1.4.0-rc.1+b", "launcher": "Zorvan"})");
    // Stops the test on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->id, "ZorvanTest");
    // The version carries a pre-release and a build part, so losing either one shows up in this
    // comparison.
    EXPECT_EQ(record->version.to_string(), "1.4.0-rc.1+b");
    EXPECT_EQ(record->launcher, "Zorvan");
}

TEST(InstallationRecord, RejectsInvalidRecords) {
    // Apart from the texts that are not a JSON object, each string breaks one rule in an otherwise
    // valid record: a key is missing, empty or of the wrong type, the version has two parts or a
    // leading v, or the launcher is not a plain file name.
    for (const char* json :
         {"", "[]", "\"x\"", "{", R"({"version": "1.0.0", "launcher": "L"})",
          R"({"id": "", "version": "1.0.0", "launcher": "L"})",
          R"({"id": 7, "version": "1.0.0", "launcher": "L"})", R"({"id": "A", "launcher": "L"})",
          R"({"id": "A", "version": "1.0", "launcher": "L"})",
          R"({"id": "A", "version": "v1.0.0", "launcher": "L"})",
          R"({"id": "A", "version": 1, "launcher": "L"})", R"({"id": "A", "version": "1.0.0"})",
          R"({"id": "A", "version": "1.0.0", "launcher": ""})",
          R"({"id": "A", "version": "1.0.0", "launcher": "a/b"})",
          R"({"id": "A", "version": "1.0.0", "launcher": "a\\b"})",
          R"({"id": "A", "version": "1.0.0", "launcher": ".."})",
          R"({"id": "A", "version": "1.0.0", "launcher": "C:x"})"}) {
        auto record = parse_installation_record(json);
        EXPECT_FALSE(record) << json;
        // EXPECT lets the loop go on to the remaining strings, so error() has to be guarded
        // against a record that was accepted.
        if (!record) {
            EXPECT_FALSE(record.error().empty());
        }
    }
}

TEST(InstallationRecord, FormatsWhatItParses) {
    // The dereference relies on the literal being a valid version.
    InstallationRecord record{"ZorvanTest", *parse_semver("2.0.0-beta"), "Zorvan"};
    auto parsed = parse_installation_record(format_installation_record(record));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->id, record.id);
    EXPECT_EQ(parsed->version, record.version);
    EXPECT_EQ(parsed->launcher, record.launcher);

    // The version is written back exactly as it was read, build digits and all.
    auto read = parse_installation_record(
        R"({"id": "ZorvanTest", "version": "1.4.0-rc.1+001", "launcher": "Zorvan"})");
    ASSERT_TRUE(read) << read.error();
    // Compares the whole text, so key order, the two-space indent and the final newline are part
    // of the format.
    EXPECT_EQ(
        format_installation_record(*read),
        "{\n  \"id\": \"ZorvanTest\",\n  \"version\": \"1.4.0-rc.1+001\",\n  \"launcher\": \"Zorvan\"\n}\n");
}

TEST(PlainFileName, KeepsNamesInsideTheirFolder) {
    EXPECT_TRUE(is_plain_file_name("ZorvanTest-1.4.0-full.nupkg"));
    EXPECT_TRUE(is_plain_file_name(".portable"));
    for (std::string_view name : {"", ".", "..", "a/b", "a\\b", "C:", "/x"})
        EXPECT_FALSE(is_plain_file_name(name)) << name;
    // The explicit length of 3 keeps the NUL and the b in the view; built from the bare literal it
    // would end at the NUL and test just "a".
    EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

#ifdef _WIN32
// Serves as the expected value in the rows whose folder differs from "game" by case alone.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// What is put at .portable. By the table, a file or a link to a file makes the installation
// portable, while a folder or a link without a target counts as no marker.
enum class Marker { none, file, folder, link_to_file, dangling_link };

struct LocateCase {
    const char* name;
    const char* folder;  // the executable's folder inside the root
    Marker marker;       // what the root holds as .portable
    bool record;         // a valid record in that folder
    bool located;        // locate_layout finds the layout
    // Expected in the layout and in the installation alike; not looked at when located is false.
    bool portable;
    bool complete;  // locate_installation finds the installation
};

// Windows compares the folder name ignoring case, so a launcher started as ...\GAME\Zorvan.exe
// locates its installation there; elsewhere only "game" is the game folder.
const LocateCase LOCATE_CASES[] = {
    {"game", "game", Marker::file, true, true, true, true},
    {"upper_case", "GAME", Marker::file, true, WINDOWS, WINDOWS, WINDOWS},
    {"mixed_case", "Game", Marker::file, true, WINDOWS, WINDOWS, WINDOWS},
    {"other_name", "games", Marker::file, true, false, false, false},
    {"no_marker", "game", Marker::none, true, true, false, true},
    {"marker_is_a_folder", "game", Marker::folder, true, true, false, true},
    {"marker_links_to_a_file", "game", Marker::link_to_file, true, true, true, true},
    {"marker_dangles", "game", Marker::dangling_link, true, true, false, true},
    {"record_missing", "game", Marker::file, false, true, true, false},
};

class Locate : public ::testing::TestWithParam<LocateCase> {};

TEST_P(Locate, FindsTheLayoutFromTheExecutable) {
    const LocateCase& c = GetParam();
    ScratchFolder temp;
    // The space and the non-ASCII letter take each row through a root that is more than plain
    // ASCII.
    const std::filesystem::path root = temp.path() / "My Games" / platform::path_from_utf8("Zorvän");
    const std::filesystem::path game = root / c.folder;
    // Nothing has created root or the game folder before this, so write_text has to make the
    // parents as well.
    write_text(game / "Zorvan", "launcher");
    if (c.record) write_text(game / "install.json", record_text("ZorvanTest", "1.4.0", "Zorvan"));
    switch (c.marker) {
        case Marker::none:
            break;
        case Marker::file:
            write_text(root / ".portable", "");
            break;
        case Marker::folder:
            ASSERT_FALSE(platform::create_folders(root / ".portable"));
            break;
        case Marker::link_to_file:
        case Marker::dangling_link: {
            // Both links point at "marker", but the target is written for one of them, which
            // leaves the other dangling.
            if (c.marker == Marker::link_to_file) write_text(root / "marker", "");
            std::error_code error;
            std::filesystem::create_symlink(root / "marker", root / ".portable", error);
            // Creating a link can need a right the account lacks, as on Windows, so the row is
            // skipped instead of failed.
            if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
            break;
        }
    }

    auto layout = locate_layout(game / "Zorvan");
    ASSERT_EQ(layout.has_value(), c.located) << (layout ? "located" : layout.error());
    auto installation = locate_installation(game / "Zorvan");
    // Checked before the early return below, so a row without a layout still proves that no
    // installation is found.
    ASSERT_EQ(installation.has_value(), c.complete) << (installation ? "located" : installation.error());
    if (!layout) return;
    EXPECT_EQ(layout->root, root);
    EXPECT_EQ(layout->game_folder, game);  // as found on disk, in its own case
    EXPECT_EQ(layout->executable, game / "Zorvan");
    EXPECT_EQ(layout->packages_folder, root / "packages");
    EXPECT_EQ(layout->updater, root / UPDATER_FILE_NAME);
    EXPECT_EQ(layout->portable, c.portable);
    if (!installation) {
        // With the record missing, the reason has to name the file that was looked for.
        EXPECT_NE(installation.error().find("install.json"), std::string::npos) << installation.error();
        return;
    }
    EXPECT_EQ(installation->root, root);
    EXPECT_EQ(installation->game_folder, game);
    EXPECT_EQ(installation->portable, c.portable);
    EXPECT_EQ(installation->record.id, "ZorvanTest");
    EXPECT_EQ(installation->record.version.to_string(), "1.4.0");
    EXPECT_EQ(installation->record.launcher, "Zorvan");
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Locate, ::testing::ValuesIn(LOCATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocateRefusal, NeedsAParentAndAValidRecord) {
    // The executable lies directly in the file system's root, so no folder is left above its own
    // to be the installation root.
    EXPECT_FALSE(locate_layout(platform::path_from_utf8("/Zorvan")));
    ScratchFolder temp;
    const std::filesystem::path game = temp.path() / "game";
    // The id and launcher are valid and "1.4" lacks its third part, so the version is the one
    // thing to complain about.
    write_text(game / "install.json", R"({"id": "ZorvanTest", "version": "1.4", "launcher": "Zorvan"})");
    auto invalid = locate_installation(game / "Zorvan");
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().find("version"), std::string::npos) << invalid.error();
}

}  // namespace
}  // namespace zorvan::framework
