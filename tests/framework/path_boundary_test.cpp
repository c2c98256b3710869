// Keeps paths wide on Windows: outside src/platform no code turns a path into narrow text by itself,
// opens files with the C library, or includes an OS header.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Source {
    std::string name;
    std::string text;
};

struct Violation {
    std::string file;
    int line = 0;
    std::string what;
};

// Comments and the contents of string and character literals become spaces (line breaks stay), so
// neither counts as code. Include directives keep their <header>.
std::string code_only(const std::string& text) {
    std::string out = text;
    enum class State { code, line_comment, block_comment, string, character, raw } state = State::code;
    std::string raw_end;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        const char next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (state) {
            case State::code:
                if (c == '/' && next == '/') {
                    state = State::line_comment;
                    c = ' ';
                } else if (c == '/' && next == '*') {
                    state = State::block_comment;
                    c = ' ';
                } else if (c == 'R' && next == '"' &&
                           (i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1])))) {
                    std::size_t open = out.find('(', i + 2);
                    if (open == std::string::npos) break;
                    raw_end = ")" + out.substr(i + 2, open - i - 2) + "\"";
                    state = State::raw;
                    i = open;
                } else if (c == '"') {
                    state = State::string;
                } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1])))) {
                    state = State::character;  // a digit separator (1'000) is not a literal
                }
                break;
            case State::line_comment:
                if (c == '\n')
                    state = State::code;
                else
                    c = ' ';
                break;
            case State::block_comment:
                if (c == '*' && next == '/') {
                    out[i + 1] = ' ';
                    ++i;
                    state = State::code;
                }
                if (c != '\n') c = ' ';
                break;
            case State::string:
            case State::character:
                if (c == '\\' && next != '\n') {
                    c = ' ';
                    out[++i] = ' ';
                } else if ((state == State::string && c == '"') || (state == State::character && c == '\'')) {
                    state = State::code;
                } else if (c != '\n') {
                    c = ' ';
                }
                break;
            case State::raw:
                if (out.compare(i, raw_end.size(), raw_end) == 0) {
                    i += raw_end.size() - 1;
                    state = State::code;
                } else if (c != '\n') {
                    c = ' ';
                }
                break;
        }
    }
    return out;
}

bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

int line_of(const std::string& text, std::size_t offset) {
    return 1 + static_cast<int>(
                   std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

const std::regex PATH_DECLARATION(R"((?:filesystem|fs)::path\s*>?\s*(?:const\s+)?[&*]*\s*([A-Za-z_]\w*))");
const std::regex TEXT_DECLARATION(
    R"((?:std::)?(?:string|string_view)\s*>?\s*(?:const\s+)?[&*]*\s*([A-Za-z_]\w*))");

std::set<std::string> declared(const std::string& code, const std::regex& pattern) {
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), pattern); it != std::sregex_iterator();
         ++it)
        names.insert((*it)[1].str());
    return names;
}

// Members and functions that give a path.
const std::set<std::string> PATH_RESULTS = {"path",
                                            "filename",
                                            "parent_path",
                                            "stem",
                                            "extension",
                                            "root_path",
                                            "root_name",
                                            "root_directory",
                                            "relative_path",
                                            "lexically_normal",
                                            "lexically_relative",
                                            "lexically_proximate",
                                            "replace_extension",
                                            "replace_filename",
                                            "remove_filename",
                                            "make_preferred",
                                            "absolute",
                                            "canonical",
                                            "weakly_canonical",
                                            "relative",
                                            "proximate",
                                            "temp_directory_path",
                                            "current_path",
                                            "executable_path"};

// The name that decides whether the receiver ending at `end` is a path: the last identifier of a
// member chain, the function of a call, or "/" for a parenthesised join.
std::string receiver_name(const std::string& code, std::size_t end) {
    std::size_t i = end;
    while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
    if (i > 0 && code[i - 1] == ')') {
        int depth = 0;
        std::size_t j = i - 1;
        for (;; --j) {
            if (code[j] == ')') ++depth;
            if (code[j] == '(' && --depth == 0) break;
            if (j == 0) return {};
        }
        std::size_t k = j;
        while (k > 0 && is_word(code[k - 1])) --k;
        if (k == j) {
            const std::string group = code.substr(j, i - j);
            return group.find(" / ") != std::string::npos ? "/" : std::string{};
        }
        return code.substr(k, j - k);
    }
    std::size_t k = i;
    while (k > 0 && is_word(code[k - 1])) --k;
    return code.substr(k, i - k);
}

std::vector<Violation> scan(const std::vector<Source>& sources) {
    static const std::set<std::string> OS_HEADERS = {
        "windows.h", "winbase.h", "winsock2.h", "ws2tcpip.h", "shellapi.h", "shlobj.h",  "winhttp.h",
        "wininet.h", "winreg.h",  "io.h",       "direct.h",   "process.h",  "unistd.h",  "fcntl.h",
        "dlfcn.h",   "pthread.h", "signal.h",   "spawn.h",    "poll.h",     "termios.h", "dirent.h",
        "pwd.h",     "grp.h",     "netdb.h",    "sched.h",    "semaphore.h"};
    static const std::array<std::string, 5> OS_HEADER_FOLDERS = {"sys/", "netinet/", "arpa/", "linux/",
                                                                 "mach/"};
    static const std::set<std::string> C_OPENS = {"fopen",   "fopen64",  "freopen",
                                                  "_wfopen", "_wfsopen", "_fsopen"};
    static const std::set<std::string> NARROWING = {
        "string", "u8string", "wstring", "generic_string", "generic_u8string", "generic_wstring", "native"};
    static const std::regex INCLUDE(R"(#\s*include\s*<([^>]+)>)");

    std::vector<std::string> codes;
    std::set<std::string> path_names;  // over every file: fields and functions declared in headers
    for (const Source& source : sources) {
        codes.push_back(code_only(source.text));
        path_names.merge(declared(codes.back(), PATH_DECLARATION));
    }

    std::vector<Violation> found;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const std::string& code = codes[n];
        auto report = [&](std::size_t offset, std::string what) {
            found.push_back({sources[n].name, line_of(code, offset), std::move(what)});
        };
        std::set<std::string> paths_here = declared(code, PATH_DECLARATION);
        std::set<std::string> texts_here = declared(code, TEXT_DECLARATION);

        for (auto it = std::sregex_iterator(code.begin(), code.end(), INCLUDE); it != std::sregex_iterator();
             ++it) {
            std::string header = (*it)[1].str();
            std::transform(header.begin(), header.end(), header.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const bool in_folder =
                std::any_of(OS_HEADER_FOLDERS.begin(), OS_HEADER_FOLDERS.end(),
                            [&](const std::string& folder) { return header.starts_with(folder); });
            if (OS_HEADERS.contains(header) || in_folder)
                report(static_cast<std::size_t>(it->position()), "OS header <" + header + ">");
        }

        for (std::size_t i = 0; i < code.size();) {
            if (!is_word(code[i]) || (i > 0 && is_word(code[i - 1]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < code.size() && is_word(code[end])) ++end;
            const std::string word = code.substr(i, end - i);
            std::size_t after = end;
            while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after]))) ++after;
            const bool called = after < code.size() && code[after] == '(';
            const bool member =
                (i >= 1 && code[i - 1] == '.') || (i >= 2 && code.compare(i - 2, 2, "->") == 0);
            if (called && !member && C_OPENS.contains(word)) report(i, word + " outside the platform layer");
            if (called && member && NARROWING.contains(word)) report(i, "path." + word + "()");
            if (called && member && word == "c_str") {
                const std::string name = receiver_name(code, code[i - 1] == '.' ? i - 1 : i - 2);
                const bool is_path = name == "/" || PATH_RESULTS.contains(name) ||
                                     paths_here.contains(name) ||
                                     (path_names.contains(name) && !texts_here.contains(name));
                if (is_path) report(i, "c_str() of the path " + name);
            }
            i = end;
        }
    }
    return found;
}

std::string describe(const std::vector<Violation>& violations) {
    std::ostringstream out;
    for (const Violation& v : violations) out << v.file << ":" << v.line << ": " << v.what << "\n";
    return out.str();
}

struct Case {
    const char* code;
    std::vector<std::string> expected;  // the `what` of each violation, in order
};

TEST(PathBoundary, RecognisesNarrowPathsAndOsCalls) {
    const Case cases[] = {
        {"#include <windows.h>\n", {"OS header <windows.h>"}},
        {"#include <Windows.h>\n", {"OS header <windows.h>"}},
        {"#  include <sys/stat.h>\n", {"OS header <sys/stat.h>"}},
        {"#include <unistd.h>\n#include <dlfcn.h>\n", {"OS header <unistd.h>", "OS header <dlfcn.h>"}},
        {"#include <csignal>\n#include <filesystem>\n#include <zip.h>\n", {}},
        {"void f() { std::FILE* f = std::fopen(\"a\", \"rb\"); }", {"fopen outside the platform layer"}},
        {"void f() { _wfopen(L\"a\", L\"rb\"); ::fopen(\"b\", \"r\"); }",
         {"_wfopen outside the platform layer", "fopen outside the platform layer"}},
        {"void f() { zip_fopen_index(z, 0, 0); in.open(name); }", {}},
        {"// fopen(x) and p.string() in a comment\n/* #include <windows.h> */\nconst char* t = \"fopen(\";",
         {}},
        {"std::string f(const std::filesystem::path& p) { return p.string(); }", {"path.string()"}},
        {"auto a = p.u8string(); auto b = q.generic_string(); auto c = r->native();",
         {"path.u8string()", "path.generic_string()", "path.native()"}},
        {"void f(const fs::path& file) { open(file.c_str()); }", {"c_str() of the path file"}},
        {"void f(const fs::path& out) { g((out / \"v1\").c_str()); }", {"c_str() of the path /"}},
        {"void f() { g(entry.path().filename().c_str()); }", {"c_str() of the path filename"}},
        {"void f(const std::string& address) { curl(address.c_str()); g(name().c_str()); }", {}},
        {"void f(const fs::path& p) { puts(platform::to_utf8(p).c_str()); }", {}},
        {"struct S { std::filesystem::path ca_bundle; };\nvoid f(S s) { g(s.ca_bundle.c_str()); }",
         {"c_str() of the path ca_bundle"}},
    };
    for (const Case& c : cases) {
        const std::vector<Violation> found = scan({{"planted.cpp", c.code}});
        std::vector<std::string> whats;
        for (const Violation& v : found) whats.push_back(v.what);
        EXPECT_EQ(whats, c.expected) << c.code;
    }
}

TEST(PathBoundary, FieldDeclaredInAHeaderIsAPathInEveryFile) {
    const std::vector<Violation> found =
        scan({{"context.hpp", "struct C { std::filesystem::path ca_bundle; };"},
              {"http.cpp", "void f(const C& c) { set(c.ca_bundle.c_str()); }"},
              {"other.cpp", "std::string ca_bundle; void g() { set(ca_bundle.c_str()); }"}});
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].file, "http.cpp");
}

TEST(PathBoundary, SourcesOutsideThePlatformLayerKeepPathsWide) {
    const fs::path root = ZORVAN_SOURCE_DIR;
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(root);
        if (*relative.begin() == "platform") continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp" && extension != ".h") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        sources.push_back({relative.generic_string(), text.str()});
    }
    ASSERT_GT(sources.size(), 20u) << "the source tree was not found at " << root;
    const std::vector<Violation> found = scan(sources);
    EXPECT_TRUE(found.empty()) << "Use platform::to_utf8, path_from_utf8, open_file or another platform "
                                  "facility instead:\n"
                               << describe(found);
}

}  // namespace
