#pragma once
// An independent reading of the Windows command-line rules, to check the builder against.
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::test {

// The Windows parser (CommandLineToArgvW and the C runtime), written independently of the builder:
// the program name runs to the next quote when it starts with one, else to the next blank; then
// blanks separate arguments outside quotes; 2n backslashes before a quote give n and toggle quoting,
// 2n+1 give n and a literal quote; "" inside quotes is a literal quote; other backslashes are literal.
inline std::vector<std::string> parse_windows_command_line(std::string_view text) {
    std::vector<std::string> result;
    std::size_t i = 0;
    std::string program;
    if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') program += text[i++];
        if (i < text.size()) ++i;
    } else {
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') program += text[i++];
    }
    result.push_back(program);
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string argument;
        bool in_quotes = false;
        while (i < text.size() && (in_quotes || (text[i] != ' ' && text[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                    ++i;
                } else if (in_quotes && i + 1 < text.size() && text[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    in_quotes = !in_quotes;
                    ++i;
                }
            } else {
                argument.append(backslashes, '\\');
                if (i < text.size() && (in_quotes || (text[i] != ' ' && text[i] != '\t')))
                    argument += text[i++];
            }
        }
        result.push_back(argument);
    }
    return result;
}

}  // namespace zorvan::test
