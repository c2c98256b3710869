#pragma once
// Semantic Versioning 2.0.0 values: parsing and ordering.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::framework {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty when absent
    std::vector<std::string> build;        // dot-separated identifiers, empty when absent

    // The text it was parsed from, byte for byte: the grammar admits one spelling per value.
    std::string to_string() const;

    // Every part equal, build metadata included.
    bool operator==(const SemVer&) const = default;
    // Numbers, then pre-release precedence (a pre-release orders before the release), then build
    // metadata: none orders before some; two build parts compare like pre-release identifiers.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Full SemVer 2.0.0 grammar (pre-release and build allowed); nullopt when invalid.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace zorvan::framework
