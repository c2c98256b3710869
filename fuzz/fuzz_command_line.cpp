// The updater's command-line text. Arguments are built into one line, which is then split again by
// a parser written here from the Windows rules (CommandLineToArgvW); it must give back the program
// and every argument unchanged, or the builder must have refused for a NUL or a quote in the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "framework/command_line.hpp"

namespace {

std::vector<std::string> split_windows_command_line(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The program name: up to the closing quote when quoted, with backslashes taken literally.
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    out.push_back(program);

    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string argument;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    // 2n backslashes and a quote: n backslashes, the quote toggles; 2n+1: n and a quote.
                    argument.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote is one literal quote and quoting goes on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        out.push_back(argument);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::string program = provider.ConsumeRandomLengthString(64);
    std::vector<std::string> arguments;
    while (provider.remaining_bytes() > 0 && arguments.size() < 16)
        arguments.push_back(provider.ConsumeRandomLengthString(64));

    auto line = zorvan::framework::build_command_line(program, arguments);
    bool writable = program.find('"') == std::string::npos && program.find('\0') == std::string::npos;
    for (const auto& argument : arguments)
        if (argument.find('\0') != std::string::npos) writable = false;
    if (line.has_value() != writable) std::abort();
    if (!line) return 0;
    if (line->find('\0') != std::string::npos) std::abort();

    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    if (split_windows_command_line(*line) != expected) std::abort();
    return 0;
}
