#include <gtest/gtest.h>

#include "framework/hex.hpp"
#include "framework/manager.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

Asset asset(std::string version, std::string type = "full", std::string file_name = "") {
    Asset a;
    a.package_id = "ZorvanTest";
    a.version = version;
    a.type = type;
    a.file_name = file_name.empty() ? "ZorvanTest-" + version + "-" + type + ".nupkg" : file_name;
    a.size = 1;
    return a;
}

TEST(ChooseUpdate, TakesTheHighestFullReleaseAboveTheInstalledVersion) {
    const SemVer installed = *parse_semver("1.4.0");
    Feed feed = {asset("1.5.0"), asset("1.6.0", "delta"),     asset("1.5.2", "FULL"), asset("not-a-version"),
                 asset("1.5.1"), asset("2.0.0-rc.1", "Full"), asset("9.9.9", "fulll")};
    auto update = choose_update(feed, installed);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->target.version, "2.0.0-rc.1");
    EXPECT_EQ(update->target_version.to_string(), "2.0.0-rc.1");
}

TEST(ChooseUpdate, NothingWhenNothingIsNewer) {
    const SemVer installed = *parse_semver("1.4.0");
    EXPECT_FALSE(choose_update({}, installed));
    EXPECT_FALSE(choose_update({asset("1.4.0"), asset("1.3.9"), asset("1.4.0-rc.1")}, installed));
    EXPECT_FALSE(choose_update({asset("1.5.0", "delta")}, installed));
    EXPECT_TRUE(choose_update({asset("1.4.0+build.1")}, installed));  // build metadata orders after none
}

TEST(ChooseUpdate, FirstOfEqualVersions) {
    auto update =
        choose_update({asset("1.5.0", "full", "first.nupkg"), asset("1.5.0", "full", "second.nupkg")},
                      *parse_semver("1.0.0"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->target.file_name, "first.nupkg");
}

TEST(PartialPath, ReplacesTheExtension) {
    EXPECT_EQ(partial_path_for("/r/packages/ZorvanTest-1.4.0-full.nupkg"),
              "/r/packages/ZorvanTest-1.4.0-full.partial");
    EXPECT_EQ(partial_path_for("/r/packages/package"), "/r/packages/package.partial");
}

TEST(Sha256File, StreamsFilesOfAnySize) {
    framework_test::TempDir temp;
    test::write_file(temp.path() / "empty", "");
    test::write_file(temp.path() / "abc", "abc");
    EXPECT_EQ(*sha256_file(temp.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_file(temp.path() / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million 'a': the standard long test vector; then three blocks and a bit more.
    test::write_file(temp.path() / "million", std::string(1000000, 'a'));
    EXPECT_EQ(*sha256_file(temp.path() / "million"),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    std::string large;
    for (std::size_t i = 0; i < 3 * 1048576 + 17; ++i) large += static_cast<char>(i * 7 % 251);
    test::write_file(temp.path() / "large", large);
    auto summed = test::run_captured({"sha256sum", (temp.path() / "large").string()});
    ASSERT_EQ(summed.status, 0);
    EXPECT_EQ(*sha256_file(temp.path() / "large"), summed.out.substr(0, 64));
    EXPECT_FALSE(sha256_file(temp.path() / "missing"));
}

TEST(Digest, PiecesGiveTheWholeDigestAndSha1IsTheFeedsOwn) {
    Digest pieces;
    for (std::string_view piece : {"a", "", "bc"}) pieces.update(piece);
    EXPECT_EQ(pieces.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(pieces.finish()) << "a finished digest gives nothing more";
    Digest sha1(DigestKind::sha1);
    sha1.update("abc");
    EXPECT_EQ(sha1.finish_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hex, DecodesEitherCaseAndExactlyTwoDigitsAByte) {
    const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "009fa0ff");
    struct Case {
        std::string_view text;
        bool accepted;
    };
    for (const Case& c :
         {Case{"009fa0ff", true}, Case{"009FA0FF", true}, Case{"009fa0f", false}, Case{"009fa0fff0", false},
          Case{"009fa0fg", false}, Case{"009f a0f", false}, Case{"+09fa0ff", false}}) {
        unsigned char out[4] = {};
        EXPECT_EQ(from_hex(c.text, out), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(bytes))) << c.text;
        }
    }
}

}  // namespace
}  // namespace zorvan::framework
