#include "framework/command_line.hpp"

#include "platform/platform.hpp"

namespace zorvan::framework {

std::vector<std::string> build_updater_arguments(const std::filesystem::path& package,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& packages_folder,
                                                 const ApplyRequest& request) {
    std::vector<std::string> arguments = {"apply", "--package", platform::to_utf8(package)};
    if (request.wait_pid) {
        arguments.push_back("--waitPid");
        arguments.push_back(std::to_string(*request.wait_pid));
    }
    if (request.silent) arguments.push_back("--silent");
    if (!request.restart) arguments.push_back("--norestart");
    arguments.insert(arguments.end(),
                     {"--root", platform::to_utf8(root), "--packageDir", platform::to_utf8(packages_folder)});
    if (!request.restart_arguments.empty()) {
        arguments.push_back("--");
        arguments.insert(arguments.end(), request.restart_arguments.begin(), request.restart_arguments.end());
    }
    return arguments;
}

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
    const std::string program_text = platform::to_utf8(program);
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

}  // namespace zorvan::framework
