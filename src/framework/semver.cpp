#include "framework/semver.hpp"

#include <algorithm>

namespace zorvan::framework {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool is_numeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; pre-release numbers have no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> identifiers;
    for (;;) {
        std::size_t dot = text.find('.');
        std::string_view identifier = text.substr(0, dot);
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
            return std::nullopt;
        }
        if (pre_release && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
            return std::nullopt;
        }
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos) return identifiers;
        text.remove_prefix(dot + 1);
    }
}

// Numbers of any length, compared by value; build metadata may carry leading zeros, so equal values
// fall back to the text to keep the order consistent with equality.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto order = a_digits.size() <=> b_digits.size(); order != 0) return order;
    if (auto order = a_digits <=> b_digits; order != 0) return order;
    return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool a_numeric = is_numeric(a[i]);
        bool b_numeric = is_numeric(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric) {
            order = compare_numeric(a[i], b[i]);
        } else if (a_numeric != b_numeric) {
            order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = a[i] <=> b[i];
        }
        if (order != 0) return order;
    }
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '.';
        text += part;
    }
    return text;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string text = std::to_string(major);
    for (const std::uint64_t part : {minor, patch}) {
        text += '.';
        text += std::to_string(part);
    }
    if (!pre_release.empty()) {
        text += '-';
        text += join(pre_release);
    }
    if (!build.empty()) {
        text += '+';
        text += join(build);
    }
    return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(dash + 1), true);
        if (!pre_release) return std::nullopt;
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *numbers[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

}  // namespace zorvan::framework
