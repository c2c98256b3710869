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

// `line` counts from 1. `what` is compared word for word by the tests below, so rewording a
// message in `scan` means changing their expectations too.
struct Violation {
    std::string file;
    int line = 0;
    std::string what;
};

// Comments and the contents of string and character literals become spaces (line breaks stay), so
// neither counts as code. Include directives keep their <header>.
std::string code_only(const std::string& text) {
    // Characters are overwritten in place, never added or removed, so an offset in the result is
    // the same offset in `text`. `scan` depends on this when it finds a spot in the stripped code
    // and then reads the original line there.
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
                    // For R"x(a)x" the terminator built here is )x" and the scan resumes after the
                    // opening parenthesis. Without any "(" the state stays `code`, and the quote
                    // that follows opens an ordinary string.
                    std::size_t open = out.find('(', i + 2);
                    if (open == std::string::npos) break;
                    raw_end = ")" + out.substr(i + 2, open - i - 2) + "\"";
                    state = State::raw;
                    i = open;
                } else if (c == '"') {
                    // The quote itself stays in the output, as does the closing one.
                    // `text_operand` looks for a quote to see that a sum contains a literal.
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
                    // `c` still refers to the star after `++i`, so the slash is blanked here and
                    // the star by the shared line below. Skipping the slash keeps it from being
                    // read as code.
                    out[i + 1] = ' ';
                    ++i;
                    state = State::code;
                }
                if (c != '\n') c = ' ';
                break;
            case State::string:
            case State::character:
                // An escaped character is consumed together with its backslash, so \" does not end
                // the string. A backslash before a line break is left to the last branch, which
                // blanks it and lets the break survive for line counting.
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
                // The whole terminator has to match, so a lone quote or parenthesis inside a raw
                // string does not end it. The index stops on the closing quote and the loop's
                // increment steps past it.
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

// The cast matters because `std::isalnum` is undefined for negative values, which a plain `char`
// can hold for bytes outside ASCII.
bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

int line_of(const std::string& text, std::size_t offset) {
    return 1 + static_cast<int>(
                   std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Group 1 is the declared name. The optional ">" and the "&" or "*" let `const fs::path& file`
// give "file" and `std::vector<fs::path> roots` give "roots". A function returning a path matches
// as well, while `fs::path(text)` does not, since no name follows the type.
const std::regex PATH_DECLARATION(R"((?:filesystem|fs)::path\s*>?\s*(?:const\s+)?[&*]*\s*([A-Za-z_]\w*))");
// The leading word boundary keeps `to_string` out, because the underscore before "string" is a
// word character. `std::string_view name` gives "name".
const std::regex TEXT_DECLARATION(
    R"(\b(?:std::)?(?:string_view|string)\b\s*>?\s*(?:const\s+)?[&*]*\s*([A-Za-z_]\w*))");

// Collects group 1 of each match, without regard to scope: a parameter, a local, a field and a
// function name all land in one set for the whole text, and duplicates collapse.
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
    // `end` is the offset of the "." or "->" that follows the receiver, so the search runs
    // backwards from there. An empty result means no name was found, and an empty name is in none
    // of the sets it is checked against.
    std::size_t i = end;
    while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1]))) --i;
    if (i > 0 && code[i - 1] == ')') {
        int depth = 0;
        std::size_t j = i - 1;
        // Walks back to the parenthesis that matches the last one. For `entry.path().filename()`
        // that is the one right after "filename". The test for zero comes before the decrement
        // because `j` is unsigned and would wrap round.
        for (;; --j) {
            if (code[j] == ')') ++depth;
            if (code[j] == '(' && --depth == 0) break;
            if (j == 0) return {};
        }
        std::size_t k = j;
        while (k > 0 && is_word(code[k - 1])) --k;
        // No word before the parenthesis means a plain group, not a call. `(out / "v1")` contains
        // a spaced slash and gives "/"; a slash inside a literal cannot count, as it has already
        // been blanked.
        if (k == j) {
            const std::string group = code.substr(j, i - j);
            return group.find(" / ") != std::string::npos ? "/" : std::string{};
        }
        return code.substr(k, j - k);
    }
    // With no closing parenthesis the receiver is a plain name, and stopping at the first non-word
    // character leaves the last link: `s.ca_bundle` gives "ca_bundle".
    std::size_t k = i;
    while (k > 0 && is_word(code[k - 1])) --k;
    return code.substr(k, i - k);
}

// The end of a balanced group opened at `open` ("(", "[" or "{"), or npos.
std::size_t group_end(const std::string& code, std::size_t open) {
    // One counter serves all three kinds of bracket, so `open` must be the offset of an opening
    // one. In "(a[1])" the depth goes 1, 2, 1, 0 and the result is 5. Brackets inside ordinary
    // literals are already blanked and do not disturb the count.
    int depth = 0;
    for (std::size_t j = open; j < code.size(); ++j) {
        if (code[j] == '(' || code[j] == '[' || code[j] == '{') ++depth;
        if ((code[j] == ')' || code[j] == ']' || code[j] == '}') && --depth == 0) return j;
    }
    return std::string::npos;
}

// Calls that give narrow text.
const std::set<std::string> TEXT_RESULTS = {"to_utf8", "to_generic_utf8", "to_string", "substr", "str"};

// Holds references, so the three sets must outlive it. `scan` builds one for each file from two
// sets of that file and the set gathered from all headers.
struct Names {
    const std::set<std::string>& paths_here;  // declared as paths in this file
    const std::set<std::string>& texts_here;  // declared as text in this file
    const std::set<std::string>& texts;       // declared as text in any file (fields)
};

// When the operand starting at `start` is narrow text, what it is; empty otherwise. Literals are
// not text here: the ones joined onto paths are ASCII names.
std::string text_operand(const std::string& code, std::size_t start, const Names& names) {
    std::size_t i = start;
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
    if (i >= code.size()) return {};
    if (code[i] == '(') {
        // A path has no operator+, so a sum holding text is a text concatenation.
        const std::size_t end = group_end(code, i);
        if (end == std::string::npos) return {};
        const std::string group = code.substr(i, end - i + 1);
        // Depth 1 is the inside of the outer parentheses, so a plus within a nested call's
        // arguments does not make the group a sum. `(STAGING_PREFIX + std::to_string(pid))` has
        // both a plus at depth 1 and a text marker; `(count + 1)` has the plus but no text and
        // gives an empty result.
        int depth = 0;
        bool sum = false;
        for (char c : group) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c == '+' && depth == 1) sum = true;
        }
        const bool text = group.find('"') != std::string::npos ||
                          group.find("to_string") != std::string::npos ||
                          group.find("string") != std::string::npos;
        return sum && text ? "a concatenation" : std::string{};
    }
    // These are prefix comparisons of 11 and 14 characters, so `std::string_view` is caught by the
    // first one too.
    if (code.compare(i, 11, "std::string") == 0 || code.compare(i, 14, "std::to_string") == 0)
        return "a string";
    // A member chain: names, "::", ".", "->", calls and subscripts; what decides is its last link.
    std::string last;
    // `member` records whether the last name was reached through "." or "->", and `called` whether
    // the last link ends in a call. In `delta.file_name` the walk ends with last = "file_name",
    // member true and called false.
    bool member = false;
    bool called = false;
    while (i < code.size()) {
        if (is_word(code[i])) {
            std::size_t end = i;
            while (end < code.size() && is_word(code[end])) ++end;
            last = code.substr(i, end - i);
            // A new name cancels an earlier call, so in `a().b` it is the field b that decides and
            // not the call before it.
            called = false;
            i = end;
        } else if (code[i] == '(' || code[i] == '[') {
            const std::size_t end = group_end(code, i);
            if (end == std::string::npos) break;
            // A subscript clears the flag: `names[0]` is judged by the name "names", whereas
            // `names(0)` is judged as a call.
            called = code[i] == '(';
            i = end + 1;
        } else if (code.compare(i, 2, "::") == 0) {
            member = false;
            i += 2;
        } else if (code[i] == '.' || code.compare(i, 2, "->") == 0) {
            member = true;
            i += code[i] == '.' ? 1 : 2;
        } else {
            break;
        }
    }
    // `last` is empty when the operand starts with something that is not part of a chain, such as
    // a literal's quote. A leading digit means a number, as in an ordinary division by 2.
    if (last.empty() || std::isdigit(static_cast<unsigned char>(last[0]))) return {};
    if (called) return TEXT_RESULTS.contains(last) ? last + "()" : std::string{};
    // A path declaration in the same file wins over a text field of that name from a header. This
    // must come before the next test, or `e.file_name` would be reported in a file that declares
    // `fs::path file_name`.
    if (names.paths_here.contains(last)) return {};
    // A member is looked up among the header declarations, since its type is usually declared
    // elsewhere, and a bare name among those of this file.
    if (member ? names.texts.contains(last) : names.texts_here.contains(last)) return last;
    return {};
}

// Works in two passes: the first strips every source and gathers the names declared in headers,
// the second checks each file against them. Results follow the order of the sources and, within a
// file, the order of the checks (joins, constructions, includes, then words), not the order of
// lines.
std::vector<Violation> scan(const std::vector<Source>& sources) {
    // Entries must be lower case, because the header name is lowered before it is looked up.
    static const std::set<std::string> OS_HEADERS = {
        "windows.h", "winbase.h", "winsock2.h", "ws2tcpip.h", "shellapi.h", "shlobj.h",  "winhttp.h",
        "wininet.h", "winreg.h",  "io.h",       "direct.h",   "process.h",  "unistd.h",  "fcntl.h",
        "dlfcn.h",   "pthread.h", "signal.h",   "spawn.h",    "poll.h",     "termios.h", "dirent.h",
        "pwd.h",     "grp.h",     "netdb.h",    "sched.h",    "semaphore.h"};
    static const std::array<std::string, 5> OS_HEADER_FOLDERS = {"sys/", "netinet/", "arpa/", "linux/",
                                                                 "mach/"};
    static const std::set<std::string> C_OPENS = {"fopen",   "fopen64",  "freopen",
                                                  "_wfopen", "_wfsopen", "_fsopen"};
    // These are matched by member name alone, whatever the receiver is, so any `x.string()` call
    // in a scanned file is reported.
    static const std::set<std::string> NARROWING = {
        "string", "u8string", "wstring", "generic_string", "generic_u8string", "generic_wstring", "native"};
    static const std::regex INCLUDE(R"(#\s*include\s*<([^>]+)>)");

    static const std::set<std::string> RECURSIVE = {"remove_all", "recursive_directory_iterator"};
    // Group 1 is the optional variable name and group 2 the opening character, which covers
    // `fs::path a(text)`, `fs::path b = text` and `fs::path(text)`. The match ends right after
    // that character, where the operand begins.
    static const std::regex PATH_CONSTRUCTION(R"((?:filesystem|fs)::path\s*(?:([A-Za-z_]\w*)\s*)?([({=]))");

    std::vector<std::string> codes;
    std::set<std::string> path_names;  // over every file: fields and functions declared in headers
    std::set<std::string> text_names;
    for (const Source& source : sources) {
        // Stored for every source before the header test below can skip it, so that `codes[n]`
        // belongs to `sources[n]`.
        codes.push_back(code_only(source.text));
        // A .cpp file's locals (a loop's `const fs::path& name`) say nothing of another file's fields.
        if (!source.name.ends_with(".hpp") && !source.name.ends_with(".h")) continue;
        // All headers have to be read before any file is checked, as a header may come after the
        // file that uses its fields.
        path_names.merge(declared(codes.back(), PATH_DECLARATION));
        text_names.merge(declared(codes.back(), TEXT_DECLARATION));
    }

    std::vector<Violation> found;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        const std::string& code = codes[n];
        auto report = [&](std::size_t offset, std::string what) {
            found.push_back({sources[n].name, line_of(code, offset), std::move(what)});
        };
        // "ascii-name" in a comment on the line: the text joined there is an ASCII name.
        auto allowed = [&](std::size_t offset) {
            // On the first line `rfind` gives npos, and adding one wraps it to 0. The line is then
            // read from the original text, because the marker is in a comment and the stripped
            // code no longer has it.
            const std::size_t begin = code.rfind('\n', offset) + 1;
            const std::size_t end = sources[n].text.find('\n', offset);
            return sources[n].text.substr(begin, end - begin).find("ascii-name") != std::string::npos;
        };
        std::set<std::string> paths_here = declared(code, PATH_DECLARATION);
        std::set<std::string> texts_here = declared(code, TEXT_DECLARATION);

        const Names names{paths_here, texts_here, text_names};

        // Text joined onto a path or made a path without the platform's conversion.
        for (std::size_t i = 0; i < code.size(); ++i) {
            // The left side of the slash is not examined, so ordinary divisions come through here
            // as well. They drop out because `text_operand` finds no text on their right: `total /
            // count` gives nothing when `count` is an int.
            if (code[i] != '/' || (i + 1 < code.size() && (code[i + 1] == '/' || code[i + 1] == '*')) ||
                (i > 0 && (code[i - 1] == '/' || code[i - 1] == '*')))
                continue;
            const std::size_t line_start = code.rfind('\n', i) + 1;
            if (code.find_first_not_of(" \t", line_start) < code.size() &&
                code[code.find_first_not_of(" \t", line_start)] == '#')
                continue;  // an include's folder
            // For `p /= name` the operand starts two characters after the slash, otherwise the "="
            // would be taken as its beginning and nothing would be found.
            const bool assign = i + 1 < code.size() && code[i + 1] == '=';
            const std::string what = text_operand(code, i + (assign ? 2 : 1), names);
            if (!what.empty() && !allowed(i)) report(i, "text joined onto a path: " + what);
        }
        for (auto it = std::sregex_iterator(code.begin(), code.end(), PATH_CONSTRUCTION);
             it != std::sregex_iterator(); ++it) {
            const std::size_t at = static_cast<std::size_t>(it->position());
            const std::size_t operand = at + static_cast<std::size_t>(it->length());
            // A declaration's parameter list ("fs::path f(const std::string& s)") is not a construction.
            if ((*it)[2] == "(" && code.find(')', operand) != std::string::npos) {
                // The text up to the first closing parenthesis is searched for a type followed by
                // a name. `const std::string& s` matches and is skipped; `text` or
                // `std::string("x")` does not, and goes on to the operand check.
                const std::string inside = code.substr(operand, code.find(')', operand) - operand);
                if (std::regex_search(inside, TEXT_DECLARATION)) continue;
            }
            const std::string what = text_operand(code, operand, names);
            if (!what.empty() && !allowed(at)) report(at, "path made from text: " + what);
        }

        for (auto it = std::sregex_iterator(code.begin(), code.end(), INCLUDE); it != std::sregex_iterator();
             ++it) {
            // Lowering the name makes <Windows.h> and <windows.h> the same header, and the message
            // shows the lowered form.
            std::string header = (*it)[1].str();
            std::transform(header.begin(), header.end(), header.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const bool in_folder =
                std::any_of(OS_HEADER_FOLDERS.begin(), OS_HEADER_FOLDERS.end(),
                            [&](const std::string& folder) { return header.starts_with(folder); });
            if (OS_HEADERS.contains(header) || in_folder)
                report(static_cast<std::size_t>(it->position()), "OS header <" + header + ">");
        }

        // Goes through the code one whole word at a time, so `zip_fopen_index` is not mistaken for
        // `fopen`.
        for (std::size_t i = 0; i < code.size();) {
            if (!is_word(code[i]) || (i > 0 && is_word(code[i - 1]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < code.size() && is_word(code[end])) ++end;
            const std::string word = code.substr(i, end - i);
            // Spaces before the parenthesis are allowed, so `fopen (name)` is still a call.
            std::size_t after = end;
            while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after]))) ++after;
            const bool called = after < code.size() && code[after] == '(';
            const bool member =
                (i >= 1 && code[i - 1] == '.') || (i >= 2 && code.compare(i - 2, 2, "->") == 0);
            // Excluding members leaves a method that happens to be called `fopen` alone, while
            // `std::fopen` and `::fopen` are still reported.
            if (called && !member && C_OPENS.contains(word)) report(i, word + " outside the platform layer");
            // A call is not required here: in `recursive_directory_iterator it(a)` the word is a
            // type followed by a variable name.
            if (!member && RECURSIVE.contains(word)) report(i, "recursive std::filesystem call " + word);
            // "copy_options::" has 14 characters. The qualifier is required because `recursive` by
            // itself may be any variable.
            if (word == "recursive" && i >= 14 && code.compare(i - 14, 14, "copy_options::") == 0)
                report(i, "recursive std::filesystem call copy_options::recursive");
            if (called && member && NARROWING.contains(word)) report(i, "path." + word + "()");
            if (called && member && word == "c_str") {
                // Passes the offset of the "." or of the "-" in "->", which is where
                // `receiver_name` expects the receiver to end.
                const std::string name = receiver_name(code, code[i - 1] == '.' ? i - 1 : i - 2);
                // A name known as a path from a header gives way to a text declaration of that
                // name in this file. A path declared in this file, or a call listed in
                // PATH_RESULTS, counts regardless.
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

// Gives one "file:line: what" line for each violation, and an empty string when there are none.
std::string describe(const std::vector<Violation>& violations) {
    std::ostringstream out;
    for (const Violation& v : violations) out << v.file << ":" << v.line << ": " << v.what << "\n";
    return out.str();
}

// An empty `expected` marks code that must pass without a report; these cases guard against false
// alarms.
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
        // Text onto paths.
        {"void f(const fs::path& p, const std::string& name) { g(p / name); }",
         {"text joined onto a path: name"}},
        {"void f(fs::path p, std::string_view name) { p /= name; }", {"text joined onto a path: name"}},
        {"void f(const fs::path& p, const std::string& name) { g(p / platform::path_from_utf8(name)); }", {}},
        {"void f(const fs::path& p, const R& r) { g(p / \"game\" / GAME_FOLDER_NAME / \"x.txt\"); }", {}},
        {"void f(const fs::path& root, int pid) { g(root / (STAGING_PREFIX + std::to_string(pid))); }",
         {"text joined onto a path: a concatenation"}},
        {"void f(const fs::path& p) { g(p / to_utf8(p.filename())); g(p / std::string(\"x\")); }",
         {"text joined onto a path: to_utf8()", "text joined onto a path: a string"}},
        {"int f(int total, int count, std::string name) { return total / (count + 1) / count; }", {}},
        {"void f(const fs::path& p, const std::string& suffix) { g(p / suffix); }  // ascii-name", {}},
        {"void f(const std::string& text) { fs::path a(text); std::filesystem::path b = text; "
         "g(fs::path(text)); }",
         {"path made from text: text", "path made from text: text", "path made from text: text"}},
        {"fs::path f(const std::string& text) { fs::path a(\"x\"); fs::path b = a; return fs::path{}; }", {}},
        // Tree calls belong to the platform layer.
        {"void f(const fs::path& p, std::error_code& e) { fs::remove_all(p, e); }",
         {"recursive std::filesystem call remove_all"}},
        {"void f(const fs::path& a) { for (auto& e : std::filesystem::recursive_directory_iterator(a)) g(e); "
         "}",
         {"recursive std::filesystem call recursive_directory_iterator"}},
        {"void f(const fs::path& a, const fs::path& b) { fs::copy(a, b, fs::copy_options::recursive); }",
         {"recursive std::filesystem call copy_options::recursive"}},
        {"void f(const fs::path& a) { platform::remove_tree(a); fs::directory_iterator it(a); }", {}},
    };
    for (const Case& c : cases) {
        // Each snippet is scanned alone and as a .cpp file, so the names it uses have to be
        // declared within the snippet itself.
        const std::vector<Violation> found = scan({{"planted.cpp", c.code}});
        std::vector<std::string> whats;
        for (const Violation& v : found) whats.push_back(v.what);
        // Compares the whole list, so an extra, missing or reordered report fails the case. The
        // snippet is printed with the failure, and the remaining cases still run.
        EXPECT_EQ(whats, c.expected) << c.code;
    }
}

TEST(PathBoundary, TextFieldDeclaredInAHeaderIsTextInEveryFile) {
    // Both .cpp files join a member called `file_name`, but just one report is expected: other.cpp
    // declares a path of that name, which takes precedence over the header's text field.
    const std::vector<Violation> found = scan(
        {{"source.hpp", "struct Asset { std::string file_name; };"},
         {"manager.cpp",
          "void f(const fs::path& folder, const Asset& delta) { g(folder / delta.file_name); }"},
         {"other.cpp",
          "void h(const fs::path& folder, const E& e) { fs::path file_name; g(folder / e.file_name); }"}});
    // An ASSERT ends the test here on a wrong count, so `found[0]` below is not read from an empty
    // vector.
    ASSERT_EQ(found.size(), 1u) << describe(found);
    EXPECT_EQ(found[0].file, "manager.cpp");
    EXPECT_EQ(found[0].what, "text joined onto a path: file_name");
}

TEST(PathBoundary, FieldDeclaredInAHeaderIsAPathInEveryFile) {
    // http.cpp never declares `ca_bundle`, so its report rests on the header. In other.cpp the
    // same name is a local string, and its `c_str()` is accepted.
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
        // Compares just the first component below the root: platform/a.cpp is skipped, while a
        // folder named platform further down is still scanned.
        if (*relative.begin() == "platform") continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".hpp" && extension != ".h") continue;
        // Binary mode keeps the bytes as they are on disk. Line numbers are unaffected by CRLF
        // endings, since `line_of` counts only the line feed.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        sources.push_back({relative.generic_string(), text.str()});
    }
    // With no sources `scan` would find nothing and the expectation below would hold without
    // having checked anything. At least 21 files are needed to get past this point.
    ASSERT_GT(sources.size(), 20u) << "the source tree was not found at " << root;
    // The whole tree goes into a single call, because fields declared in one file's header are
    // recognised in another file only when both are in the same scan.
    const std::vector<Violation> found = scan(sources);
    EXPECT_TRUE(found.empty()) << "Use platform::to_utf8, path_from_utf8, open_file or another platform "
                                  "facility instead:\n"
                               << describe(found);
}

}  // namespace
