// SemVer parsing and ordering. Up to three versions, one per line. Parsing must agree with the
// grammar's published regular expression (plus the 64-bit bound), write back the exact text, and
// the order must be a total order that breaks precedence ties only by build metadata.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/semver.hpp"

namespace {

using zorvan::framework::SemVer;

// Built once, on the first call, since compiling a std::regex is slow beside one short match.
// Groups 1 to 3 capture major, minor and patch, which the entry point then holds to the 64-bit
// bound.
const std::regex& grammar() {
    static const std::regex pattern(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
        R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
        R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
    return pattern;
}

// Compares as text, because the digits may not fit an integer: fewer digits is smaller, and at 20
// digits text order is numeric order. That relies on the grammar refusing leading zeros.
// 18446744073709551616 has the same length as MAX but sorts after it, so it fails.
bool fits_in_64_bits(const std::string& digits) {
    static const std::string MAX = "18446744073709551615";
    return digits.size() < MAX.size() || (digits.size() == MAX.size() && digits <= MAX);
}

bool numeric(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Precedence as the SemVer text defines it, written without the library's helpers.
int precedence(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // An empty list marks a release, which ranks above its pre-releases: 1.0.0 against 1.0.0-rc
    // gives 1, and two releases give 0.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        if (x == y) continue;
        bool xn = numeric(x), yn = numeric(y);
        if (xn && yn) {
            // No leading zeros in pre-release numbers: longer is larger.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // A number ranks below a word, so 1.0.0-1 comes before 1.0.0-a.
        if (xn != yn) return xn ? -1 : 1;
        return x < y ? -1 : 1;
    }
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvan::framework;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<SemVer> versions;
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        std::size_t end = input.find('\n');
        std::string text(input.substr(0, end));
        // Without a closing newline, end is npos and end + 1 would wrap to 0, handing out the same
        // text again; the empty view ends the loop instead.
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

        std::optional<SemVer> parsed = parse_semver(text);
        // std::regex_match can recurse deeply on long input, so longer texts skip the grammar but
        // still go through the round trip and the ordering checks.
        if (text.size() <= 256) {
            std::smatch match;
            bool grammatical = std::regex_match(text, match, grammar());
            bool expected = grammatical && fits_in_64_bits(match[1]) && fits_in_64_bits(match[2]) &&
                            fits_in_64_bits(match[3]);
            if (expected != parsed.has_value()) std::abort();
        }
        if (!parsed) continue;
        if (parsed->to_string() != text) std::abort();
        versions.push_back(std::move(*parsed));
    }

    for (const SemVer& a : versions) {
        if ((a <=> a) != 0 || !(a == a)) std::abort();
        for (const SemVer& b : versions) {
            int ab = sign(a <=> b);
            if (ab != -sign(b <=> a)) std::abort();
            // Versions that differ only in build metadata must be unequal under both operators.
            if ((ab == 0) != (a == b)) std::abort();
            int p = precedence(a, b);
            // p is 0 when only build metadata can differ; either order is then accepted, as long
            // as the other checks hold.
            if (p != 0 && p != ab) std::abort();
            for (const SemVer& c : versions) {
                if (ab <= 0 && sign(b <=> c) <= 0 && sign(a <=> c) > 0) std::abort();
            }
        }
    }
    return 0;
}
