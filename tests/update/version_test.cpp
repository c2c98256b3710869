// The version document and the strict JSON reader under it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/json.hpp"
#include "update/version.hpp"

namespace zorvan::update {
namespace {

struct VersionCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string body;
    std::optional<std::string> version;  // nullopt: REACH
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VersionCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionDocument : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionDocument, Reads) {
    const auto& c = GetParam();
    auto result = parse_version_document(c.body);
    if (c.version) {
        // ASSERT rather than EXPECT, because the lines after it dereference the result, which is
        // valid only when it holds a version.
        ASSERT_TRUE(result.has_value()) << c.body;
        EXPECT_EQ(result->to_string(), *c.version);
        EXPECT_TRUE(result->pre_release.empty());
        EXPECT_TRUE(result->build.empty());
    } else {
        ASSERT_FALSE(result.has_value()) << c.body;
        // The sentence is the same whether the JSON reader refuses the text ("trailing_text") or
        // the JSON is sound and its version is not ("two_parts").
        EXPECT_EQ(result.error().sentence, REACH);
    }
}

// Two rows bracket the numeric limit: 18446744073709551615 is the largest 64-bit unsigned value
// and is accepted, one more is refused. JSON whitespace is space, tab, CR and LF, so those may
// surround the document while a form feed may not. Member names match by case, so "Version" counts
// as absent.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionDocument,
    ::testing::Values(VersionCase{"plain", R"({"version":"1.4.0"})", "1.4.0"},
                      VersionCase{"other_members", R"({"build": 7, "version": "1.4.0", "x": {"y": [1]}})", "1.4.0"},
                      VersionCase{"whitespace_around", " \r\n\t{\"version\":\"0.0.0\"} \r\n\t", "0.0.0"},
                      VersionCase{"u64_max", R"({"version":"18446744073709551615.0.1"})", "18446744073709551615.0.1"},
                      VersionCase{"duplicate_later_wins", R"({"version":"9.9.9","version":"1.4.0"})", "1.4.0"},
                      VersionCase{"past_u64", R"({"version":"18446744073709551616.0.1"})", std::nullopt},
                      VersionCase{"v_prefix", R"({"version":"v1.4.0"})", std::nullopt},
                      VersionCase{"two_parts", R"({"version":"1.4"})", std::nullopt},
                      VersionCase{"four_parts", R"({"version":"1.4.0.1"})", std::nullopt},
                      VersionCase{"leading_zero", R"({"version":"01.4.0"})", std::nullopt},
                      VersionCase{"pre_release", R"({"version":"1.4.0-rc.1"})", std::nullopt},
                      VersionCase{"build", R"({"version":"1.4.0+7"})", std::nullopt},
                      VersionCase{"empty_part", R"({"version":"1..0"})", std::nullopt},
                      VersionCase{"trailing_dot", R"({"version":"1.4.0."})", std::nullopt},
                      VersionCase{"empty", R"({"version":""})", std::nullopt},
                      VersionCase{"space_inside", R"({"version":"1.4.0 "})", std::nullopt},
                      VersionCase{"number", R"({"version":1.4})", std::nullopt},
                      VersionCase{"null", R"({"version":null})", std::nullopt},
                      VersionCase{"array", R"(["1.4.0"])", std::nullopt},
                      VersionCase{"no_member", R"({"Version":"1.4.0"})", std::nullopt},
                      VersionCase{"string_top_level", R"("1.4.0")", std::nullopt},
                      VersionCase{"trailing_text", R"({"version":"1.4.0"} x)", std::nullopt},
                      VersionCase{"two_values", R"({"version":"1.4.0"}{})", std::nullopt},
                      VersionCase{"byte_order_mark", "\xEF\xBB\xBF{\"version\":\"1.4.0\"}", std::nullopt},
                      VersionCase{"invalid_utf8", "{\"version\":\"1.4.0\",\"x\":\"\xFF\"}", std::nullopt},
                      VersionCase{"form_feed_after", "{\"version\":\"1.4.0\"}\f", std::nullopt},
                      VersionCase{"empty_body", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictJsonTest, NestingLimitCountsTheOutermostLevel) {
    // Yields a valid document whose depth equals `levels`: nested(2) is "[[]]". Validity matters,
    // since depth is then the one ground for refusing it.
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
    };
    EXPECT_TRUE(parse_strict_json(nested(127), VERIFY).has_value());
    // A different sentence from the call above, to show that the error carries the one passed in.
    // 127 levels pass and 128 do not, so the outermost bracket counts as level one.
    auto too_deep = parse_strict_json(nested(128), NOT_YET);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().sentence, NOT_YET) << "the caller's sentence";
    EXPECT_EQ(too_deep.error().reason, "nested too deeply");
    // Deep documents far past the limit are refused without building them.
    EXPECT_FALSE(parse_strict_json(nested(1000000), VERIFY).has_value());
    // Escaped quotes do not end a string early.
    EXPECT_TRUE(parse_strict_json("[\"\\\"" + nested(200) + "\"]", VERIFY).has_value());
}

TEST(StrictJsonTest, NulInsideTheTextIsNotTheEnd) {
    std::string text = "{\"version\":\"1.4.0\"}";
    // Appended separately because a string built from a plain literal stops at its first NUL. The
    // text is now 20 bytes, the first 19 a valid document, so a reader that stopped at the NUL
    // would accept it.
    text.push_back('\0');
    EXPECT_FALSE(parse_strict_json(text, VERIFY).has_value());
}

}  // namespace
}  // namespace zorvan::update
