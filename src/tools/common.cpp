#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

std::optional<std::string> Arguments::get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::string Arguments::require(const std::string& name) const {
    auto value = get(name);
    if (!value) usage_error("missing option --" + name + " (try --help)");
    return *value;
}

std::filesystem::path Arguments::require_path(const std::string& name) const {
    return platform::path_from_utf8(require(name));
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& valued,
                          const std::set<std::string>& switches) {
    Arguments out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (arg == "--") {
                options_done = true;
                continue;
            }
            if (!options_done && arg == "-h") {
                out.help = true;
                continue;
            }
            out.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        if (name == "help") {
            out.help = true;
        } else if (valued.contains(name)) {
            if (i + 1 >= args.size()) usage_error("option --" + name + " needs a value");
            if (!out.options.emplace(name, args[++i]).second)
                usage_error("option --" + name + " given twice");
        } else if (switches.contains(name)) {
            out.flags.insert(name);
        } else {
            usage_error("unknown option --" + name + " (try --help)");
        }
    }
    return out;
}

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(path) + ": " + std::strerror(errno));
    std::string content;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit) break;
    }
    if (in.bad()) io_error("cannot read " + platform::to_utf8(path));
    return content;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 15]);
    }
    return out;
}

std::optional<std::array<unsigned char, 32>> parse_hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<unsigned char, 32> out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return out;
}

}  // namespace zorvan::tools
