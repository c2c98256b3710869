// Windows texts, pure so every build can check them: the command-line convention and the
// Internet Options proxy list.
#include "platform/platform.hpp"

namespace zorvan::platform {

std::expected<std::string, std::string> quote_windows_argument(std::string_view argument) {
    if (argument.find('\0') != std::string_view::npos) {
        return std::unexpected("an argument holds a NUL character and cannot be written");
    }
    const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string text;
    if (quoted) text += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            text.append(backslashes * 2 + 1, '\\');
        } else {
            text.append(backslashes, '\\');
        }
        backslashes = 0;
        text += c;
    }
    if (quoted) {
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
        if (scheme == "https" && !for_https && equals + 1 < entry.size())
            for_https = entry.substr(equals + 1);
    }
    const std::optional<std::string_view> chosen = for_https ? for_https : for_all;
    if (!chosen) return std::nullopt;
    // The proxy for HTTPS traffic is itself spoken to in plain HTTP (CONNECT) unless it says otherwise.
    if (chosen->find("://") != std::string_view::npos) return std::string(*chosen);
    return "http://" + std::string(*chosen);
}

}  // namespace zorvan::platform
