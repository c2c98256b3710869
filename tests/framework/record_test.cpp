#include <gtest/gtest.h>

#include "framework/installation.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

using framework_test::record_json;
using framework_test::TempDir;
using test::write_file;

TEST(InstallationRecord, ParsesAValidRecord) {
    auto record =
        parse_installation_record(R"({"id": "ZorvanTest", "version": "1.4.0-rc.1+b", "launcher": "Zorvan"})");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->id, "ZorvanTest");
    EXPECT_EQ(record->version.to_string(), "1.4.0-rc.1+b");
    EXPECT_EQ(record->launcher, "Zorvan");
}

TEST(InstallationRecord, RejectsInvalidRecords) {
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
        if (!record) {
            EXPECT_FALSE(record.error().empty());
        }
    }
}

TEST(InstallationRecord, FormatsWhatItParses) {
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
    EXPECT_EQ(
        format_installation_record(*read),
        "{\n  \"id\": \"ZorvanTest\",\n  \"version\": \"1.4.0-rc.1+001\",\n  \"launcher\": \"Zorvan\"\n}\n");
}

TEST(PlainFileName, KeepsNamesInsideTheirFolder) {
    EXPECT_TRUE(is_plain_file_name("ZorvanTest-1.4.0-full.nupkg"));
    EXPECT_TRUE(is_plain_file_name(".portable"));
    for (std::string_view name : {"", ".", "..", "a/b", "a\\b", "C:", "/x"})
        EXPECT_FALSE(is_plain_file_name(name)) << name;
    EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

class Locate : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path root = temp.path() / "My Games" / "Zorvan";
    std::filesystem::path game = root / "game";
    void SetUp() override {
        write_file(game / "install.json", record_json("ZorvanTest", "1.4.0", "Zorvan"));
        write_file(game / "Zorvan", "launcher", true);
    }
};

TEST_F(Locate, FindsTheLayoutFromTheExecutable) {
    write_file(root / ".portable", "");
    auto installation = locate_installation(game / "Zorvan");
    ASSERT_TRUE(installation) << installation.error();
    EXPECT_EQ(installation->root, root);
    EXPECT_EQ(installation->game_folder, game);
    EXPECT_EQ(installation->packages_folder, root / "packages");
    EXPECT_EQ(installation->updater, root / "updater");
    EXPECT_EQ(installation->record.id, "ZorvanTest");
    EXPECT_EQ(installation->record.version.to_string(), "1.4.0");
    EXPECT_TRUE(installation->portable);
}

TEST_F(Locate, AnyEntryNamedPortableCounts) {
    EXPECT_FALSE(locate_installation(game / "Zorvan")->portable);
    std::filesystem::create_directory(root / ".portable");
    EXPECT_TRUE(locate_installation(game / "Zorvan")->portable);
    std::filesystem::remove(root / ".portable");
    std::filesystem::create_symlink(root / "nowhere", root / ".portable");
    EXPECT_TRUE(locate_installation(game / "Zorvan")->portable);
}

TEST_F(Locate, NeedsAFolderNamedGameWithAValidRecord) {
    write_file(root / "Game" / "install.json", record_json("ZorvanTest", "1.4.0", "Zorvan"));
    EXPECT_FALSE(locate_installation(root / "Game" / "Zorvan"));
    EXPECT_FALSE(locate_installation(root / "Zorvan"));
    EXPECT_FALSE(locate_installation("/game/Zorvan"));
    write_file(game / "install.json", R"({"id": "ZorvanTest", "version": "1.4", "launcher": "Zorvan"})");
    auto invalid = locate_installation(game / "Zorvan");
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().find("version"), std::string::npos) << invalid.error();
    std::filesystem::remove(game / "install.json");
    EXPECT_FALSE(locate_installation(game / "Zorvan"));
}

}  // namespace
}  // namespace zorvan::framework
