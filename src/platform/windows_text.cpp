// Windows texts, pure so every build can check them: the command-line convention, the Internet
// Options proxy and bypass lists and a proxy script's answer.
#include "platform/platform.hpp"

namespace zorvan::platform {

// Arguments go in and come out as one command line, while proxy and bypass lists are reduced to a
// single URL or a yes or no. build_command_line passes each argument through
// quote_windows_argument and stops at the first error. proxy_from_script_answer picks what to use
// and leaves the URL's final form to proxy_from_windows_list, so both kinds of list give the same
// result format. proxy_bypassed splits the URL's authority and each bypass entry with the same
// helper, so the two sides compare like for like. No state is kept between calls.
std::expected<std::string, std::string> quote_windows_argument(std::string_view argument) {
    if (argument.find('\0') != std::string_view::npos) {
        return std::unexpected("an argument holds a NUL character and cannot be written");
    }
    // Without quotes an empty argument would vanish from the command line, and one with a blank
    // would split in two.
    const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string text;
    if (quoted) text += '"';
    // Backslashes are held back because their meaning depends on what follows: they escape only in
    // front of a quote.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes 1 * 2 + 1 = 3: a pair that reads as one
            // backslash, and a third that makes the quote literal.
            text.append(backslashes * 2 + 1, '\\');
        } else {
            text.append(backslashes, '\\');
        }
        backslashes = 0;
        text += c;
    }
    if (quoted) {
        // The closing quote comes next, so a trailing run is doubled; otherwise its last backslash
        // would escape that quote.
        text.append(backslashes * 2, '\\');
        text += '"';
    } else {
        text.append(backslashes, '\\');
    }
    return text;
}

std::expected<std::string, std::string> build_command_line(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments) {
    const std::string program_text = to_utf8(program);
    // The program is always quoted, and the parser ends its quoted name at the next quote.
    if (program_text.find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
        return std::unexpected("the program path holds a quote or NUL character and cannot be written");
    }
    // Backslashes in the path stay single, as the parser does not treat them as escapes in the
    // program name.
    std::string text = "\"" + program_text + "\"";
    for (const std::string& argument : arguments) {
        auto quoted = quote_windows_argument(argument);
        if (!quoted) return std::unexpected(quoted.error());
        text += ' ';
        text += *quoted;
    }
    return text;
}

std::optional<std::string> proxy_from_windows_list(std::string_view list) {
    std::optional<std::string_view> for_all;
    std::optional<std::string_view> for_https;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find_first_of("; \t", start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!for_all) for_all = entry;
            continue;
        }
        std::string scheme(entry.substr(0, equals));
        for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // An "https=" with nothing after it does not count, so a later entry or the general one
        // can still be chosen.
        if (scheme == "https" && !for_https && equals + 1 < entry.size())
            for_https = entry.substr(equals + 1);
    }
    const std::optional<std::string_view> chosen = for_https ? for_https : for_all;
    if (!chosen) return std::nullopt;
    // The proxy for HTTPS traffic is itself spoken to in plain HTTP (CONNECT) unless it says otherwise.
    if (chosen->find("://") != std::string_view::npos) return std::string(*chosen);
    return "http://" + std::string(*chosen);
}

namespace {

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact whatever the
// locale.
char lower(char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The entries of a list separated by semicolons or white space.
std::vector<std::string_view> list_entries(std::string_view list) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find_first_of("; \t\r\n", start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// '*' matches any run of characters, letter case aside.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    // Only the latest '*' is remembered, with the text position where its run ends; earlier ones
    // never need another try.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' takes one more character and matching restarts behind it:
            // "*.lan" against "a.b.lan" first tries ".b", then moves on to ".lan".
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Both sides must be used up, so "b.lan" does not match "a.b.lan".
    return p == pattern.size();
}

struct HostAndPort {
    std::string_view host;  // without an IPv6 literal's brackets
    std::string_view port;  // empty when none is given
};

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 literal has more than one colon.
HostAndPort split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return {text.substr(1), {}};
        const std::string_view rest = text.substr(close + 1);
        // For "[::1]:8080" the bracket closes at 4, giving host "::1" and port "8080".
        return {text.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> proxy_from_script_answer(std::string_view list) {
    const auto entries = list_entries(list);
    if (entries.empty()) return std::nullopt;
    // A list that names schemes is read as Internet Options reads one.
    for (std::string_view entry : entries)
        if (entry.find('=') != std::string_view::npos) return proxy_from_windows_list(list);
    // The first entry is the proxy to use; the rest are for when it fails, which curl does not try.
    if (same_text(entries.front(), "DIRECT")) return std::nullopt;
    return proxy_from_windows_list(entries.front());
}

bool proxy_bypassed(std::string_view bypass_list, std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, separator);
    std::string_view authority = url.substr(separator + 3);
    // The path goes first, so an '@' inside it is not taken for the end of the user name.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    const HostAndPort target = split_host_port(authority);
    if (target.host.empty()) return false;
    const std::string_view port =
        !target.port.empty() ? target.port
        : same_text(scheme, "https") ? std::string_view("443")
        : same_text(scheme, "http")  ? std::string_view("80")
                                      : std::string_view();

    for (std::string_view entry : list_entries(bypass_list)) {
        if (same_text(entry, "<local>")) {
            // The colon test keeps IPv6 literals, which have no dots, from counting as local
            // names.
            if (target.host.find_first_of(".:") == std::string_view::npos) return true;
            continue;
        }
        if (const std::size_t at = entry.find("://"); at != std::string_view::npos) {
            if (!same_text(entry.substr(0, at), scheme)) continue;
            entry = entry.substr(at + 3);
        }
        const HostAndPort wanted = split_host_port(entry);
        // An entry without a port covers every port of the host.
        if (!wanted.port.empty() && wanted.port != port) continue;
        if (wildcard_match(wanted.host, target.host)) return true;
    }
    return false;
}

}  // namespace zorvan::platform
