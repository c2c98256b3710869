/*
 * Checks version text on its way through parse_semver into a value and from there into to_string
 * or the comparison operators. Accepted text must come back unchanged, so a dropped identifier or
 * leading zero shows up. Ordering is tested between neighbours of one ascending list and with
 * single pairs, and equality is held to the same rules, with build metadata counting in both.
 */
#include "framework/semver.hpp"

#include <gtest/gtest.h>

namespace zorvan::framework {
namespace {

TEST(SemVer, AcceptsTheFullGrammar) {
    // The last entry is 2^64 - 1, the largest number a 64-bit part can hold. Build identifiers
    // such as 001 may start with zeros.
    for (const char* text :
         {"0.0.0", "1.4.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
          "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
          "1.0.0+21AF26D3---117B344092BD", "1.0.0+001", "18446744073709551615.0.0"}) {
        auto version = parse_semver(text);
        ASSERT_TRUE(version) << text;
        EXPECT_EQ(version->to_string(), text);
    }
}

TEST(SemVer, RejectsWhatTheGrammarDoesNot) {
    // Numeric pre-release identifiers may not start with a zero, unlike build ones.
    // 18446744073709551616 is 2^64, one past the largest part, and must be refused instead of
    // wrapping to 0.
    for (const char* text : {"",
                             "1",
                             "1.2",
                             "1.2.3.4",
                             "01.2.3",
                             "1.02.3",
                             "1.2.03",
                             "v1.2.3",
                             " 1.2.3",
                             "1.2.3 ",
                             "1.2.3-",
                             "1.2.3+",
                             "1.2.3-01",
                             "1.2.3-a..b",
                             "1.2.3-a.",
                             "1.2.3+a..b",
                             "1.2.3-a_b",
                             "1.2.3+a+b",
                             "-1.2.3",
                             "1.-2.3",
                             "18446744073709551616.0.0",
                             "1.2.3-\xc3\xa9",
                             "1.2.x"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
    // The explicit length of 6 takes the NUL into the view; a plain C string would end before it
    // and parse as a valid 1.2.3.
    EXPECT_FALSE(parse_semver(std::string_view("1.2.3\0", 6)));
}

TEST(SemVer, ReadsTheParts) {
    auto version = parse_semver("1.2.3-rc.1+build.7");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 3u);
    EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(version->build, (std::vector<std::string>{"build", "7"}));
}

// Both texts must parse, as the results are dereferenced unchecked.
std::strong_ordering compare(const char* a, const char* b) {
    return *parse_semver(a) <=> *parse_semver(b);
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
    // Ascending, each strictly before the next.
    const char* order[] = {"1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.0+a",
                           "1.0.0+a.1",
                           "1.0.0+a.b",
                           "1.0.0+b",
                           "1.0.1",
                           "1.1.0",
                           "1.10.0",
                           "2.0.0",
                           "18446744073709551615.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_EQ(compare(order[i], order[i + 1]), std::strong_ordering::less)
            << order[i] << " < " << order[i + 1];
        // The reverse comparison catches an operator that answers less in both directions.
        EXPECT_EQ(compare(order[i + 1], order[i]), std::strong_ordering::greater) << order[i + 1];
    }
    // As text 10 would come before 2, so identifiers made of digits must compare by value.
    EXPECT_EQ(compare("1.0.0-2", "1.0.0-10"), std::strong_ordering::less);
    // Both numbers are too large for 64 bits, so their order cannot come from converting them to
    // an integer.
    EXPECT_EQ(compare("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"),
              std::strong_ordering::less);
    EXPECT_EQ(compare("1.0.0-1", "1.0.0-a"), std::strong_ordering::less);
    EXPECT_EQ(compare("1.0.0+2", "1.0.0+10"), std::strong_ordering::less);
}

TEST(SemVer, EqualityIncludesBuildMetadata) {
    EXPECT_EQ(*parse_semver("1.2.3-rc.1+b"), *parse_semver("1.2.3-rc.1+b"));
    EXPECT_NE(*parse_semver("1.2.3+b"), *parse_semver("1.2.3"));
    // 01 and 1 have the same value but are different identifiers, so the versions are unequal.
    EXPECT_NE(*parse_semver("1.2.3+01"), *parse_semver("1.2.3+1"));
    // The patch number decides before build metadata or a pre-release is looked at.
    EXPECT_LT(*parse_semver("1.2.3+b"), *parse_semver("1.2.4-a"));
    // Order stays consistent with equality where numbers carry leading zeros.
    EXPECT_NE(compare("1.2.3+01", "1.2.3+1"), std::strong_ordering::equal);
    EXPECT_EQ(compare("1.2.3+b", "1.2.3+b"), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zorvan::framework
