// Release key, strict signatures and the manifest rules, with properly signed bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <sodium.h>

#include "test_support.hpp"
#include "update/manifest.hpp"
#include "update/pipeline.hpp"

namespace zorvan::update {
namespace {

// Two digits make one byte, so 64 characters give 32 bytes. The null ignore list means that
// separators between the digits are not skipped.
std::string from_hex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    size_t length = 0;
    sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &length,
                   nullptr);
    out.resize(length);
    return out;
}

// Goes through the real decoder with a line feed after the digits, so tests using this key also
// rely on text after the 64th character being ignored.
ReleaseKey fixture_key() { return decode_release_key(test::release_public_key_hex() + "\n"); }

// Fills the key without the checks in decode_release_key, because the small-order test needs a key
// that the decoder refuses. The hex must not decode to more bytes than the key holds, since the
// copy has no bound of its own.
ReleaseKey raw_key(std::string_view hex) {
    ReleaseKey key;
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    return key;
}

TEST(ReleaseKeyTest, DecodesTheFirst64CharactersInEitherCase) {
    std::string hex = test::release_public_key_hex();
    std::string upper = hex;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto key = decode_release_key(hex + "\r\ntrailing garbage");
    EXPECT_EQ(decode_release_key(upper).bytes, key.bytes);
    // The key bytes stand in the same order as the digits, with no reversal.
    EXPECT_EQ(std::string(key.bytes.begin(), key.bytes.end()), from_hex(hex));
}

TEST(ReleaseKeyTest, MalformedKeysAreABuildFault) {
    std::string hex = test::release_public_key_hex();
    std::string not_hex = hex;
    // "g" is the first letter past the hex digits, and position 10 lies well inside the 64
    // characters that are read.
    not_hex[10] = 'g';
    // This is y = 1 with the lowest byte first, the identity point. It does lie on the curve, so
    // refusing it takes a check of the point's order as well as a check that the point exists.
    const char* identity = "0100000000000000000000000000000000000000000000000000000000000000";
    // y = 2 has no x on the curve.
    const char* off_curve = "0200000000000000000000000000000000000000000000000000000000000000";
    for (std::string text : {not_hex, hex.substr(0, 63), std::string(identity), std::string(off_curve)}) {
        EXPECT_THROW(decode_release_key(text), ReleaseKeyFault) << text;
    }
    try {
        decode_release_key(not_hex);
    } catch (const ReleaseKeyFault& fault) {
        EXPECT_STREQ(fault.what(), "Invalid release key");
    }
}

TEST(SignatureTest, Rfc8032TestVectors) {
    // Test 1 (empty message) and test 2 (one byte) of RFC 8032, section 7.1.
    auto key1 = raw_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig1 = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
        "655141438e7a100b");
    EXPECT_TRUE(verify_signature("", sig1, key1));
    // Key and signature are those of the passing call above. Only the message differs, so the
    // refusal comes from the message.
    EXPECT_FALSE(verify_signature("x", sig1, key1));
    auto key2 = raw_key("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    auto sig2 = from_hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
        "b00d291612bb0c00");
    EXPECT_TRUE(verify_signature(from_hex("72"), sig2, key2));
}

TEST(SignatureTest, SmallOrderKeyAndRAreRefused) {
    // A = identity, R = identity, S = 0 satisfies the unchecked equation for every message.
    auto identity = raw_key("0100000000000000000000000000000000000000000000000000000000000000");
    // A signature is R followed by S, 32 bytes each. With S zero and both points the identity, S*B
    // = R + k*A reads identity = identity whatever k is, and k is the only part that depends on
    // the message.
    std::string signature = from_hex("0100000000000000000000000000000000000000000000000000000000000000") +
                            std::string(32, '\0');
    EXPECT_FALSE(verify_signature("anything", signature, identity));
    // A small-order R with the real key.
    auto key = fixture_key();
    std::string good = test::sign_release("message");
    // Replaces only the R half. The S half of the genuine signature is kept.
    std::string small_r = from_hex("0100000000000000000000000000000000000000000000000000000000000000") + good.substr(32);
    EXPECT_FALSE(verify_signature("message", small_r, key));
}

TEST(SignatureTest, SPlusGroupOrderIsRefused) {
    auto key = fixture_key();
    std::string signature = test::sign_release("message");
    // Must pass before S is changed, or the refusal at the end would prove nothing about the range
    // check.
    ASSERT_TRUE(verify_signature("message", signature, key));
    // Adding l to S gives the same value modulo l: only the range check refuses it.
    auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds byte by byte with a carry: 0xF0 + 0xED is 0x1DD, which stores 0xDD and carries 1.
        // The casts to unsigned char keep bytes of 0x80 and above from being extended as negative
        // numbers.
        unsigned sum = static_cast<unsigned char>(signature[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    // A genuine S is below l, and l is just above 2^252, so S + l stays below 2^254 and fits in 32
    // bytes. A carry out of the top would mean the stored value was no longer S + l.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_signature("message", signature, key));
}

// ---- manifest rules ---------------------------------------------------------------------------

const std::string DIGEST(64, 'a');
// The table edits this text by searching for exact pieces of it, so spacing and member order
// matter: changing ", " or ": " here makes those searches fail. The constants also build on one
// another and are initialized from top to bottom, so DIGEST has to stay above this one.
const std::string ASSET = R"({"PackageId": "ZorvanTest", "Version": "1.4.0", "Type": "Full", )"
                          R"("FileName": "ZorvanTest-1.4.0-full.nupkg", "SHA1": "", "SHA256": ")" +
                          DIGEST + R"(", "Size": 1234, "NotesMarkdown": "", "NotesHtml": ""})";
const std::string FILES = R"({"ZorvanGame.exe": ")" + DIGEST + R"(", "install.json": ")" + DIGEST + R"("})";

// The version argument is raw JSON text with its own quotes, so a case can pass 1.4 to get a
// number or "1.4.1" in quotes to get a string. The asset text may likewise hold several objects
// separated by commas, or something that is no object at all.
std::string manifest_with(const std::string& asset, const std::string& files = FILES,
                          const std::string& version = R"("1.4.0")") {
    return R"({"version": )" + version + R"(, "feed": {"Assets": [)" + asset + R"(]}, "files": )" + files + "}\n";
}

// Changes only the first match. A search text that is not found is reported as a failure, because
// otherwise the case would run on the unchanged manifest and could pass for the wrong reason.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// nested(3) gives "[[[]]]", an empty array inside two others.
std::string nested(int levels_inside) {
    return std::string(static_cast<std::size_t>(levels_inside), '[') + std::string(static_cast<std::size_t>(levels_inside), ']');
}

struct ManifestCase {
    const char* name;
    std::string body;
    std::optional<Sentence> sentence;  // nullopt: accepted
};

// Prints the case name in test messages instead of the whole manifest text.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class ManifestRules : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRules, SignedBodyGivesItsOutcome) {
    const auto& c = GetParam();
    // Every body is signed exactly as it stands, malformed ones included, so the signature check
    // passes and the outcome comes from the rules behind it.
    auto result = verify_release_manifest(c.body, test::sign_release(c.body), fixture_key(), "1.4.0");
    if (!c.sentence) {
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(result.has_value()) << result.error().reason;
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().sentence, *c.sentence) << result.error().reason;
    }
}

// Must stay below ASSET and FILES, which it reads while namespace-scope objects are initialized in
// order of definition.
const std::string BASE = manifest_with(ASSET);

// Text that does not parse, or a bad feed, asset or files member, gives VERIFY. A top level that
// is no object, or a version other than exactly "1.4.0", gives NOT_YET, and this is decided before
// the feed is looked at. Of duplicate members the later one counts. A size must be a plain integer
// from 1 to 18446744073709551615: one more is refused, and so are 1.0 and 1e6. Unknown members are
// ignored, but they still count towards the nesting depth.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRules,
    ::testing::Values(
        ManifestCase{"base_with_trailing_line_feed", BASE, std::nullopt},
        ManifestCase{"other_trailing_whitespace", BASE + " \t\r\n", std::nullopt},
        ManifestCase{"trailing_text", BASE + "x", VERIFY},
        ManifestCase{"second_value", BASE + "{}", VERIFY},
        ManifestCase{"byte_order_mark", "\xEF\xBB\xBF" + BASE, VERIFY},
        ManifestCase{"invalid_utf8", replaced(BASE, R"("NotesHtml": "")", "\"NotesHtml\": \"\xC3\x28\""), VERIFY},
        ManifestCase{"not_json", "{\"version\": \"1.4.0\",", VERIFY},
        // Outer object is level 1, so 126 arrays inside reach 127.
        ManifestCase{"nesting_127", replaced(BASE, "\"files\":", "\"deep\": " + nested(126) + ", \"files\":"),
                     std::nullopt},
        ManifestCase{"nesting_128", replaced(BASE, "\"files\":", "\"deep\": " + nested(127) + ", \"files\":"), VERIFY},
        ManifestCase{"brackets_in_strings_do_not_nest",
                     replaced(BASE, "\"files\":", "\"deep\": \"" + nested(200) + "\", \"files\":"), std::nullopt},
        ManifestCase{"top_level_array", "[" + BASE + "]", NOT_YET},
        ManifestCase{"version_number", manifest_with(ASSET, FILES, "1.4"), NOT_YET},
        ManifestCase{"version_trailing_space", manifest_with(ASSET, FILES, R"("1.4.0 ")"), NOT_YET},
        ManifestCase{"version_other", manifest_with(ASSET, FILES, R"("1.4.1")"), NOT_YET},
        ManifestCase{"version_missing", replaced(BASE, R"("version": "1.4.0", )", ""), NOT_YET},
        ManifestCase{"version_rule_before_feed_rules",
                     replaced(manifest_with(ASSET, "{}", R"("1.4.1")"), R"("Assets": [)", R"("Assets": null, "x": [)"),
                     NOT_YET},
        ManifestCase{"duplicate_version_later_wins",
                     replaced(BASE, R"("version": "1.4.0")", R"("version": "9.9.9", "version": "1.4.0")"),
                     std::nullopt},
        ManifestCase{"duplicate_version_later_loses",
                     replaced(BASE, R"("version": "1.4.0")", R"("version": "1.4.0", "version": "9.9.9")"), NOT_YET},
        ManifestCase{"duplicate_files_later_wins", replaced(BASE, R"("files": )", R"("files": {}, "files": )"),
                     std::nullopt},
        ManifestCase{"feed_empty_object", R"({"version": "1.4.0", "feed": {}, "files": )" + FILES + "}", std::nullopt},
        ManifestCase{"feed_missing", R"({"version": "1.4.0", "files": )" + FILES + "}", VERIFY},
        ManifestCase{"feed_array", R"({"version": "1.4.0", "feed": [], "files": )" + FILES + "}", VERIFY},
        ManifestCase{"assets_null", R"({"version": "1.4.0", "feed": {"Assets": null}, "files": )" + FILES + "}",
                     VERIFY},
        ManifestCase{"assets_object", R"({"version": "1.4.0", "feed": {"Assets": {}}, "files": )" + FILES + "}",
                     VERIFY},
        ManifestCase{"asset_not_object", manifest_with("42"), VERIFY},
        ManifestCase{"size_fraction", manifest_with(replaced(ASSET, "1234", "1.0")), VERIFY},
        ManifestCase{"size_exponent", manifest_with(replaced(ASSET, "1234", "1e6")), VERIFY},
        ManifestCase{"size_negative", manifest_with(replaced(ASSET, "1234", "-1")), VERIFY},
        ManifestCase{"size_zero", manifest_with(replaced(ASSET, "1234", "0")), VERIFY},
        ManifestCase{"size_missing", manifest_with(replaced(ASSET, R"("Size": 1234, )", "")), VERIFY},
        ManifestCase{"size_string", manifest_with(replaced(ASSET, "1234", "\"1234\"")), VERIFY},
        ManifestCase{"size_u64_max", manifest_with(replaced(ASSET, "1234", "18446744073709551615")), std::nullopt},
        ManifestCase{"size_past_u64", manifest_with(replaced(ASSET, "1234", "18446744073709551616")), VERIFY},
        ManifestCase{"package_id_case", manifest_with(replaced(ASSET, "\"ZorvanTest\"", "\"zorvantest\"")), VERIFY},
        ManifestCase{"package_id_missing", manifest_with(replaced(ASSET, R"("PackageId": "ZorvanTest", )", "")), VERIFY},
        ManifestCase{"file_name_suffix_capitals", manifest_with(replaced(ASSET, "full.nupkg", "full.NUPKG")), VERIFY},
        ManifestCase{"file_name_space", manifest_with(replaced(ASSET, "full.nupkg", "full x.nupkg")), VERIFY},
        ManifestCase{"file_name_slash", manifest_with(replaced(ASSET, "ZorvanTest-1.4.0", "a/ZorvanTest-1.4.0")),
                     VERIFY},
        ManifestCase{"file_name_only_suffix", manifest_with(replaced(ASSET, "ZorvanTest-1.4.0-full.nupkg", ".nupkg")),
                     std::nullopt},
        ManifestCase{"sha256_63", manifest_with(replaced(ASSET, DIGEST, DIGEST.substr(1))), VERIFY},
        ManifestCase{"notes_html_null", manifest_with(replaced(ASSET, R"("NotesHtml": "")", R"("NotesHtml": null)")),
                     VERIFY},
        ManifestCase{"version_member_number", manifest_with(replaced(ASSET, R"("Version": "1.4.0")", R"("Version": 1)")),
                     VERIFY},
        ManifestCase{"extra_asset_member", manifest_with(replaced(ASSET, R"("Type")", R"("Extra": [null], "Type")")),
                     std::nullopt},
        ManifestCase{"second_asset_bad", manifest_with(ASSET + ", " + replaced(ASSET, "1234", "0")), VERIFY},
        ManifestCase{"files_empty", manifest_with(ASSET, "{}"), VERIFY},
        ManifestCase{"files_number_value", manifest_with(ASSET, R"({"a": 1})"), VERIFY},
        ManifestCase{"files_array", manifest_with(ASSET, "[]"), VERIFY},
        ManifestCase{"files_missing", R"({"version": "1.4.0", "feed": {}})", VERIFY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestTest, AcceptedManifestKeepsAssetsInOrderAndFilesAsWritten) {
    // Differs from the first asset in size and file name only, so a swapped order shows up in the
    // checks below.
    std::string second = replaced(replaced(ASSET, "1234", "99"), "full.nupkg", "delta.nupkg");
    // The values "X" and "y" are not digests, yet the manifest is accepted: at this stage a file's
    // value only has to be a string. The capital letter shows that it is kept without a change of
    // case.
    std::string body = manifest_with(ASSET + ", " + second, R"({"b": "X", "a": "y"})");
    auto result = verify_release_manifest(body, test::sign_release(body), fixture_key(), "1.4.0");
    ASSERT_TRUE(result.has_value());
    // Stops the test before the indexing below if an asset is missing.
    ASSERT_EQ(result->assets.size(), 2u);
    EXPECT_EQ(result->assets[0].file_name, "ZorvanTest-1.4.0-full.nupkg");
    EXPECT_EQ(result->assets[0].size, 1234u);
    EXPECT_EQ(result->assets[0].type, "Full");
    EXPECT_EQ(result->assets[0].sha256, DIGEST);
    EXPECT_EQ(result->assets[1].file_name, "ZorvanTest-1.4.0-delta.nupkg");
    // The outer parentheses keep the macro from splitting the braced list at its commas. The body
    // names "b" before "a", so the comparison also shows that the order of the JSON members does
    // not matter.
    EXPECT_EQ((ExpectedFiles{{"a", "y"}, {"b", "X"}}), result->files);
}

TEST(ManifestTest, SignatureIsCheckedFirstAndOverTheExactBytes) {
    auto key = fixture_key();
    // Reduces a call to the sentence it fails with. The expected version stays 1.4.0 throughout,
    // which makes a 1.4.1 body a candidate for NOT_YET.
    auto sentence = [&key](std::string_view body, std::string_view signature) {
        auto result = verify_release_manifest(body, signature, key, "1.4.0");
        return result ? Sentence() : result.error().sentence;
    };
    // Signed over a copy with other whitespace.
    std::string respaced = replaced(BASE, ", ", ",  ");
    // The signature is genuine for a text that holds the same JSON value with one more space.
    // Checking a parsed and rewritten form instead of the received bytes could accept it.
    EXPECT_EQ(sentence(BASE, test::sign_release(respaced)), VERIFY);
    std::string crlf = replaced(BASE, "}\n", "}\r\n");
    // The same with only the final line ending changed, so even whitespace after the closing brace
    // is covered by the signature.
    EXPECT_EQ(sentence(BASE, test::sign_release(crlf)), VERIFY);
    // A 63-byte signature, and a signature over a manifest for another version: both fail on the
    // signature before the version rule could say "not yet".
    std::string other = manifest_with(ASSET, FILES, R"("1.4.1")");
    // With its full signature this body gives NOT_YET, as the version_other case shows. Getting
    // VERIFY with one byte cut off therefore proves that the signature is judged first.
    EXPECT_EQ(sentence(other, test::sign_release(other).substr(0, 63)), VERIFY);
    EXPECT_EQ(sentence(other, test::sign_release(BASE)), VERIFY);
    // A missing signature is refused like a wrong one, even over a body that would otherwise be
    // accepted.
    EXPECT_EQ(sentence(BASE, ""), VERIFY);
}

TEST(ManifestTest, AcceptanceRules) {
    // Only the four fields set below take part in the accepted case. The others keep their
    // defaults, so type, version and notes are not needed for acceptance.
    ReleaseAsset asset;
    asset.package_id = "ZorvanTest";
    asset.size = 1;
    asset.sha256 = DIGEST;
    // Holds one of each kind of character a name may contain: small and capital letters, a digit,
    // an underscore, a hyphen and a dot.
    asset.file_name = "a_b-C.1.nupkg";
    EXPECT_TRUE(asset_is_acceptable(asset));
    // Each change is made on a fresh copy of the accepted asset, so a refusal comes from that one
    // change and not from an earlier one. The parameter is auto because every lambda has a type of
    // its own.
    auto with = [&](auto change) {
        ReleaseAsset copy = asset;
        change(copy);
        return asset_is_acceptable(copy);
    };
    // The expected id followed by one more letter: the whole id has to match, not just its
    // beginning.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.package_id = "ZorvanTestX"; }));
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.size = 0; }));
    // Makes 65 characters. The table covers the other side with 63.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.sha256 += "a"; }));
    // Without its dot this is not the required suffix, while ".nupkg" alone is accepted in the
    // table.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.file_name = "nupkg"; }));
    // The suffix has to end the name; having it somewhere inside is not enough.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.file_name = "x.nupkg.zip"; }));
    // The literal holds a single backslash, which separates directories on Windows, so this name
    // would lead out of its folder.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.file_name = "..\\x.nupkg"; }));
    // %2F is a slash in URL encoding. The percent sign itself is refused, so no decoding is needed
    // to catch it.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.file_name = "x%2F.nupkg"; }));
    // These two bytes are one accented letter in UTF-8. Letters outside ASCII are refused even
    // when they are validly encoded.
    EXPECT_FALSE(with([](ReleaseAsset& a) { a.file_name = "\xC3\xA9.nupkg"; }));
}

}  // namespace
}  // namespace zorvan::update
