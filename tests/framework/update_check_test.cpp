/*
 * Covers the steps from a feed to a checked download: choosing the release, planning the deltas
 * that lead to it, naming the partial file and computing digests and their hex form. Feeds are
 * built in memory from small asset helpers, and the route planner runs over a table of cases. Each
 * planned route is compared with the expected tags and then walked step by step to show that it
 * connects the installed version to the target. The digest tests use known values and, for a large
 * file, the system's sha256sum.
 */
#include <gtest/gtest.h>

#include "framework/ascii.hpp"
#include "framework/delta.hpp"
#include "framework/delta_route.hpp"
#include "framework/hex.hpp"
#include "framework/manager.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

// Without a file name the asset gets one from its version and type, such as
// ZorvanTest-1.5.0-full.nupkg.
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
    // The feed is unsorted on purpose. 9.9.9 would win if its misspelt type passed for a full
    // release, and 2.0.0-rc.1 wins with the type "Full", so the type is compared without regard to
    // case and a pre-release counts as an update.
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
    // 1.4.0 is not above itself, and its release candidate orders below it.
    EXPECT_FALSE(choose_update({asset("1.4.0"), asset("1.3.9"), asset("1.4.0-rc.1")}, installed));
    // A delta alone offers no update, even for a higher version; a full release has to be there as
    // the target.
    EXPECT_FALSE(choose_update({asset("1.5.0", "delta")}, installed));
    EXPECT_TRUE(choose_update({asset("1.4.0+build.1")}, installed));  // build metadata orders after none
}

TEST(ChooseUpdate, FirstOfEqualVersions) {
    auto update =
        choose_update({asset("1.5.0", "full", "first.nupkg"), asset("1.5.0", "full", "second.nupkg")},
                      *parse_semver("1.0.0"));
    ASSERT_TRUE(update);
    // A later entry replaces the choice only when its version is higher, so a tie keeps the feed's
    // order.
    EXPECT_EQ(update->target.file_name, "first.nupkg");
}

// Feed entries for the route planner: each carries a tag in SHA256, so a route reads as its tags.
Asset full_of(std::string version, std::uint64_t size, std::string tag = "") {
    Asset a = asset(version);
    a.size = size;
    a.sha256 = tag.empty() ? "full " + version : tag;
    return a;
}
// The base version is carried by the file name alone: delta_of("1.3.0", "1.6.0", 100) is named
// ZorvanTest-1.6.0-delta_1.3.0.nupkg and tagged "1.3.0>1.6.0".
Asset delta_of(std::string base, std::string version, std::uint64_t size, std::string tag = "") {
    Asset a = asset(version, "delta", "ZorvanTest-" + version + "-delta_" + base + ".nupkg");
    a.size = size;
    a.sha256 = tag.empty() ? base + ">" + version : tag;
    return a;
}

// The test puts the target into the feed itself, so a case lists only the other entries. An empty
// route means that no chain of deltas may be used.
struct RouteCase {
    const char* name;
    Feed feed;  // besides the target
    Asset target;
    std::string installed;
    std::vector<std::string> route;  // the deltas' tags; empty: the full package
    std::string first_result = "";   // the tag of the package the first step rebuilds, when checked
};

std::vector<RouteCase> route_cases() {
    const Asset v16 = full_of("1.6.0", 1000);
    // This is 2^63. Two such deltas add up to 2^64, which would wrap to 0 in 64 bits and make the
    // dearest chain look free.
    const std::uint64_t half = UINT64_MAX / 2 + 1;
    // A release a step, 1.0.0 to 1.9.0: nine steps.
    Feed ladder;
    for (int minor = 1; minor <= 9; ++minor) {
        const std::string from = "1." + std::to_string(minor - 1) + ".0",
                          to = "1." + std::to_string(minor) + ".0";
        ladder.push_back(delta_of(from, to, 10));
        // The full asset of 1.9.0 is left out because it is the target, which the test adds.
        if (minor < 9) ladder.push_back(full_of(to, 1000));
    }
    // Sizes are chosen close to the limits. In the first case the direct delta costs 100 against
    // 50 + 60 = 110 for the chain; in the second the chain costs 3 * 50 = 150 against 300. A route
    // must be strictly smaller than the full package of 1000 bytes, so a delta of 1000 is refused,
    // as is a chain of 600 + 401 = 1001. The ladder gives eight steps from 1.1.0, which is the
    // bound, and nine from 1.0.0.
    return {
        {"a direct delta cheaper than any chain",
         {delta_of("1.3.0", "1.6.0", 100), delta_of("1.3.0", "1.4.0", 50), full_of("1.4.0", 900),
          delta_of("1.4.0", "1.6.0", 60)},
         v16,
         "1.3.0",
         {"1.3.0>1.6.0"}},
        {"a chain cheaper than the direct delta",
         {delta_of("1.3.0", "1.6.0", 300), delta_of("1.3.0", "1.4.0", 50), delta_of("1.4.0", "1.5.0", 50),
          delta_of("1.5.0", "1.6.0", 50), full_of("1.4.0", 900), full_of("1.5.0", 950)},
         v16,
         "1.3.0",
         {"1.3.0>1.4.0", "1.4.0>1.5.0", "1.5.0>1.6.0"}},
        {"of equal bytes the fewer steps",
         {delta_of("1.3.0", "1.4.0", 50), delta_of("1.4.0", "1.6.0", 50), full_of("1.4.0", 900),
          delta_of("1.3.0", "1.6.0", 100)},
         v16,
         "1.3.0",
         {"1.3.0>1.6.0"}},
        {"a direct delta as large as the package", {delta_of("1.3.0", "1.6.0", 1000)}, v16, "1.3.0", {}},
        {"a chain larger than the package",
         {delta_of("1.3.0", "1.4.0", 600), delta_of("1.4.0", "1.6.0", 401), full_of("1.4.0", 900)},
         v16,
         "1.3.0",
         {}},
        {"a gap in the chain",
         {delta_of("1.3.0", "1.4.0", 10), delta_of("1.5.0", "1.6.0", 10), full_of("1.4.0", 900),
          full_of("1.5.0", 900)},
         v16,
         "1.3.0",
         {}},
        {"a release passed through without its full asset",
         {delta_of("1.3.0", "1.4.0", 10), delta_of("1.4.0", "1.6.0", 10)},
         v16,
         "1.3.0",
         {}},
        {"a release passed through whose full asset is another application's",
         {delta_of("1.3.0", "1.4.0", 10), delta_of("1.4.0", "1.6.0", 10),
          [] {
              // The version and type fit, but the foreign package id keeps this entry from serving
              // as the full asset of 1.4.0.
              Asset other = full_of("1.4.0", 900);
              other.package_id = "Other";
              return other;
          }()},
         v16,
         "1.3.0",
         {}},
        {"a cycle on the way",
         {delta_of("1.3.0", "1.4.0", 10), delta_of("1.4.0", "1.5.0", 10), delta_of("1.5.0", "1.4.0", 1),
          delta_of("1.5.0", "1.3.0", 1), delta_of("1.6.0", "1.5.0", 1), delta_of("1.5.0", "1.6.0", 10),
          full_of("1.4.0", 900), full_of("1.5.0", 900), full_of("1.3.0", 900)},
         v16,
         "1.3.0",
         {"1.3.0>1.4.0", "1.4.0>1.5.0", "1.5.0>1.6.0"}},
        {"a duplicate delta: the cheaper, of equal ones the first",
         {delta_of("1.3.0", "1.6.0", 200, "first"), delta_of("1.3.0", "1.6.0", 100, "cheaper"),
          delta_of("1.3.0", "1.6.0", 100, "later")},
         v16,
         "1.3.0",
         {"cheaper"}},
        {"a duplicate full asset: the first bounds the step",
         {delta_of("1.3.0", "1.4.0", 10), full_of("1.4.0", 900, "first 1.4.0"),
          full_of("1.4.0", 800, "second"), delta_of("1.4.0", "1.6.0", 10)},
         v16,
         "1.3.0",
         {"1.3.0>1.4.0", "1.4.0>1.6.0"},
         "first 1.4.0"},
        {"another application's delta, one without a base and one of size 0",
         {[] {
              // Each of the three deltas in this case would be far cheaper than the package if it
              // were accepted, so the empty route shows that all of them are refused.
              Asset other = delta_of("1.3.0", "1.6.0", 10);
              other.package_id = "Other";
              return other;
          }(),
          [] {
              // With no "_1.3.0" at the end of the name there is no base to start from.
              Asset unnamed = delta_of("1.3.0", "1.6.0", 10);
              unnamed.file_name = "ZorvanTest-1.6.0-delta.nupkg";
              return unnamed;
          }(),
          delta_of("1.3.0", "1.6.0", 0)},
         v16,
         "1.3.0",
         {}},
        {"a delta of the right release in other letters",
         {[] {
             // The type is matched without regard to ASCII case for deltas too.
             Asset upper = delta_of("1.3.0", "1.6.0", 10);
             upper.type = "DELTA";
             return upper;
         }()},
         v16,
         "1.3.0",
         {"1.3.0>1.6.0"}},
        {"eight steps",
         ladder,
         full_of("1.9.0", 1000),
         "1.1.0",
         {"1.1.0>1.2.0", "1.2.0>1.3.0", "1.3.0>1.4.0", "1.4.0>1.5.0", "1.5.0>1.6.0", "1.6.0>1.7.0",
          "1.7.0>1.8.0", "1.8.0>1.9.0"}},
        {"nine steps, one more than the bound", ladder, full_of("1.9.0", 1000), "1.0.0", {}},
        {"sizes whose sum overflows",
         {delta_of("1.3.0", "1.4.0", half), delta_of("1.4.0", "1.6.0", half), full_of("1.4.0", 5)},
         full_of("1.6.0", UINT64_MAX),
         "1.3.0",
         {}},
        {"an overflowing chain beside a direct delta",
         {delta_of("1.3.0", "1.4.0", half), delta_of("1.4.0", "1.6.0", half), full_of("1.4.0", 5),
          delta_of("1.3.0", "1.6.0", UINT64_MAX - 1)},
         full_of("1.6.0", UINT64_MAX),
         "1.3.0",
         {"1.3.0>1.6.0"}},
        {"installed is the target", {delta_of("1.3.0", "1.6.0", 10)}, v16, "1.6.0", {}},
    };
}

TEST(PlanDeltaRoute, TakesTheCheapestRouteByBytesWithinTheBound) {
    for (const RouteCase& c : route_cases()) {
        SCOPED_TRACE(c.name);
        Feed feed = c.feed;
        // The target goes in front, so it is the first full asset of its version.
        feed.insert(feed.begin(), c.target);
        const std::vector<DeltaStep> route = plan_delta_route(feed, c.target, c.installed);
        std::vector<std::string> tags;
        for (const DeltaStep& step : route) tags.push_back(step.delta.sha256);
        // Compares the order of the steps as well as their choice.
        EXPECT_EQ(tags, c.route);
        // The checks below use front() and back(), which need at least one step.
        if (route.empty()) continue;
        // Each step rebuilds the full package of its delta's release, the last one the target, and
        // starts where the one before ended.
        std::string at = c.installed;
        for (const DeltaStep& step : route) {
            EXPECT_EQ(delta_base_version(step.delta.file_name), at);
            EXPECT_EQ(step.result.version, step.delta.version);
            EXPECT_TRUE(equals_ignoring_ascii_case(step.result.type, "full"));
            at = step.result.version;
        }
        // The tag tells apart assets of the same version, so this proves that the last step yields
        // the very target asked for.
        EXPECT_EQ(route.back().result.sha256, c.target.sha256);
        // Equal size is not enough: a route has to save bytes over the full package.
        EXPECT_LT(*route_bytes(route), c.target.size);
        // Set only where two full assets share a version; the step must then name the first in the
        // feed, of 900 bytes, and not the smaller second one.
        if (!c.first_result.empty()) {
            EXPECT_EQ(route.front().result.sha256, c.first_result);
        }
    }
}

// Only the last extension goes, so the dots inside 1.4.0 stay. A name without an extension has the
// new one appended.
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
    // The bytes repeat every 251 positions, which does not divide 1048576, so each block starts at
    // another point of the pattern. A block read twice or out of order therefore changes the
    // digest.
    for (std::size_t i = 0; i < 3 * 1048576 + 17; ++i) large += static_cast<char>(i * 7 % 251);
    test::write_file(temp.path() / "large", large);
    // An independent program gives the expected value, so the test needs sha256sum on the machine.
    auto summed = test::run_captured({"sha256sum", (temp.path() / "large").string()});
    ASSERT_EQ(summed.status, 0);
    // The output starts with the 64 hex digits of the digest, followed by the file's name.
    EXPECT_EQ(*sha256_file(temp.path() / "large"), summed.out.substr(0, 64));
    // A file that cannot be read gives a failure, not the digest of empty content.
    EXPECT_FALSE(sha256_file(temp.path() / "missing"));
}

TEST(Digest, PiecesGiveTheWholeDigestAndSha1IsTheFeedsOwn) {
    Digest pieces;
    // The pieces join to "abc", with an empty one in between that must change nothing, so the
    // digest equals that of the whole text.
    for (std::string_view piece : {"a", "", "bc"}) pieces.update(piece);
    EXPECT_EQ(pieces.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(pieces.finish()) << "a finished digest gives nothing more";
    Digest sha1(DigestKind::sha1);
    sha1.update("abc");
    EXPECT_EQ(sha1.finish_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hex, DecodesEitherCaseAndExactlyTwoDigitsAByte) {
    // 0x00 checks that leading zeros are kept, and the bytes from 0x80 up would show a sign
    // extension.
    const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "009fa0ff");
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // Four output bytes need exactly eight digits, so seven and ten are refused. The last three
    // texts have the right length but hold a letter past f, a space and a sign, which a lenient
    // number parser might skip or accept.
    for (const Case& c :
         {Case{"009fa0ff", true}, Case{"009FA0FF", true}, Case{"009fa0f", false}, Case{"009fa0fff0", false},
          Case{"009fa0fg", false}, Case{"009f a0f", false}, Case{"+09fa0ff", false}}) {
        unsigned char out[4] = {};
        EXPECT_EQ(from_hex(c.text, out), c.accepted) << c.text;
        // The output is compared only after success; nothing is expected of its content after a
        // refusal.
        if (c.accepted) {
            EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(bytes))) << c.text;
        }
    }
}

}  // namespace
}  // namespace zorvan::framework
