// The updater's command-line text. Arguments are built into one line, which is then split again by
// an independent parser of the Windows rules (CommandLineToArgvW); it must give back the program
// and every argument unchanged, or the builder must have refused for a NUL or a quote in the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "framework/command_line.hpp"
#include "windows_command_line.hpp"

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
    if (zorvan::test::parse_windows_command_line(*line) != expected) std::abort();
    return 0;
}
