// Reads the include graph of src/ and holds it to the design's direction: main → update → framework →
// platform, with tools and the updater beside. A back edge or a cycle between files of one layer fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each layer may include besides itself. Anything not named here is a back edge.
const std::map<std::string, std::set<std::string>> MAY_USE = {
    {"platform", {}},
    {"framework", {"platform"}},
    {"update", {"framework", "platform"}},
    {"main", {"update", "framework", "platform", "assets"}},
    {"updater", {"framework", "platform"}},
    {"tools", {"update", "framework", "platform"}},
};

struct Source {
    std::string name;  // relative to src/, "/" separators
    std::string text;
};

struct Include {
    std::string from;
    int line = 0;
    std::string target;  // relative to src/, or the text as written when it names no file
    bool found = false;
};

// "main/icon_tool/icon_tool.cpp" gives "main". A name without a slash is returned whole, because
// substr accepts npos as a length, and such a name matches no key of MAY_USE.
std::string layer_of(const std::string& name) {
    return name.substr(0, name.find('/'));
}

// A header and its implementation are one unit: "update/http.hpp" and "update/http.cpp" → "update/http".
std::string unit_of(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

// Quoted includes outside comments. A name with a folder is taken from the include root
// ("framework/semver.hpp"); a bare name from the including file's own folder, then its layer's.
std::vector<Include> includes_of(const std::vector<Source>& sources) {
    // The custom raw-string delimiter is needed because the pattern itself contains a parenthesis
    // followed by a quote. The ^ anchor skips includes behind "//", and includes in angle brackets
    // do not match.
    static const std::regex INCLUDE(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::set<std::string> names;
    // All names are gathered before any line is read, so an include can resolve to a source that
    // comes later in the list.
    for (const Source& s : sources) names.insert(s.name);
    std::vector<Include> found;
    for (const Source& s : sources) {
        std::istringstream in(s.text);
        std::string line;
        bool in_comment = false;
        // The count goes up in the loop header, so the `continue` statements below still count
        // their lines and reported numbers stay right.
        for (int number = 1; std::getline(in, line); ++number) {
            if (in_comment) {
                const auto end = line.find("*/");
                if (end == std::string::npos) continue;
                // Only the part up to the comment's end is dropped; an include after it on the
                // same line is still seen.
                line.erase(0, end + 2);
                in_comment = false;
            }
            // Only a comment left open at the end of the line changes the state. The text before
            // it is kept, so an include followed by the start of a long comment still counts.
            const auto open = line.find("/*");
            if (open != std::string::npos && line.find("*/", open) == std::string::npos) {
                in_comment = true;
                line.erase(open);
            }
            std::smatch match;
            if (!std::regex_search(line, match, INCLUDE)) continue;
            const std::string written = match[1].str();
            // Keeps the trailing slash. Without any slash, npos + 1 wraps to 0 and the folder is
            // empty.
            const std::string folder = s.name.substr(0, s.name.rfind('/') + 1);
            const std::string layer_folder = layer_of(s.name) + "/";
            std::string target;
            // The order decides which file wins when several match. For "app.hpp" in
            // main/icon_tool/icon_tool.cpp, main/icon_tool/app.hpp is tried first, then
            // main/app.hpp. Names are compared as text, so a path with ".." is not resolved.
            if (names.contains(folder + written))
                target = folder + written;
            else if (written.find('/') == std::string::npos && names.contains(layer_folder + written))
                target = layer_folder + written;
            else if (names.contains(written))
                target = written;
            found.push_back({s.name, number, target.empty() ? written : target, !target.empty()});
        }
    }
    return found;
}

// One line per fault: back edges, includes of no file in the tree, and cycles between units.
std::vector<std::string> check(const std::vector<Source>& sources, const std::set<std::string>& outside = {}) {
    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> edges;  // unit → units it includes
    for (const Include& inc : includes_of(sources)) {
        const std::string where = inc.from + ":" + std::to_string(inc.line) + ": ";
        const std::string from_layer = layer_of(inc.from);
        // An unresolved include ends here without entering the graph. With "assets" in `outside`,
        // "assets/assets.hpp" passes from main but is a back edge from update, and any other
        // unknown folder is reported as naming no file.
        if (!inc.found) {
            if (!outside.contains(layer_of(inc.target)))
                faults.push_back(where + "\"" + inc.target + "\" names no file under src/");
            else if (!MAY_USE.contains(from_layer) || !MAY_USE.at(from_layer).contains(layer_of(inc.target)))
                faults.push_back(where + from_layer + " includes " + inc.target + " (back edge)");
            continue;
        }
        const std::string to_layer = layer_of(inc.target);
        // A layer may always include itself. A layer absent from MAY_USE may include nothing else.
        if (to_layer != from_layer &&
            (!MAY_USE.contains(from_layer) || !MAY_USE.at(from_layer).contains(to_layer)))
            faults.push_back(where + from_layer + " includes " + inc.target + " (back edge)");
        // Includes within a unit are left out, otherwise manifest.cpp including manifest.hpp would
        // count as a cycle. Back edges do go into the graph, so they can also show up as part of a
        // cycle.
        if (unit_of(inc.from) != unit_of(inc.target)) edges[unit_of(inc.from)].insert(unit_of(inc.target));
    }

    // Depth-first search; a unit met again while still on the path closes a cycle.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::set<std::string> reported;
    // A lambda cannot name itself, so it receives itself as `self`. The return type is spelled out
    // because the recursive call comes before one could be deduced.
    auto visit = [&](auto&& self, const std::string& unit) -> void {
        state[unit] = 1;
        path.push_back(unit);
        // operator[] adds an empty entry for a unit that includes nothing, while this loop and the
        // one that starts the search are still running. std::map keeps iterators and references
        // valid on insertion; a hash map could invalidate the outer loop's iterator.
        for (const std::string& next : edges[unit]) {
            // State 2 needs no action: everything reachable from that unit has been searched
            // already, so going in again would find no new cycle.
            if (state[next] == 1) {
                std::string cycle;
                // The cycle is the part of the path from `next` to its end. With the path
                // manifest, pipeline and `next` equal to manifest, the text is "update/manifest →
                // update/pipeline → " and the message adds "update/manifest" to close it.
                for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it)
                    cycle += *it + " → ";
                if (reported.insert(cycle).second) faults.push_back("cycle: " + cycle + next);
            } else if (state[next] == 0) {
                self(self, next);
            }
        }
        path.pop_back();
        // State 1 must hold exactly while the unit is on `path`, because the std::find above
        // relies on finding it there.
        state[unit] = 2;
    };
    // Every unit with an include gets a turn as a start, since the graph may fall into parts that
    // do not reach each other.
    for (const auto& [unit, _] : edges)
        if (state[unit] == 0) visit(visit, unit);
    return faults;
}

std::string lines(const std::vector<std::string>& faults) {
    std::string out;
    for (const std::string& f : faults) out += f + "\n";
    return out;
}

// `faults` is the exact expected result, with text, line numbers and order.
struct Case {
    const char* what;
    std::vector<Source> sources;
    std::vector<std::string> faults;
};

TEST(Layering, FindsBackEdgesMissingFilesAndCycles) {
    const Case cases[] = {
        {"the design's direction",
         {{"platform/platform.hpp", ""},
          {"framework/semver.hpp", "#include \"platform/platform.hpp\"\n"},
          {"update/version.hpp", "#include \"framework/semver.hpp\"\n#include \"platform/platform.hpp\"\n"},
          {"main/startup.hpp", "#include \"update/version.hpp\"\n"},
          {"main/app.cpp", "#include \"startup.hpp\"\n#include \"assets/assets.hpp\"\n"},
          {"tools/pack.cpp", "#include \"update/version.hpp\"\n"},
          {"updater/apply.cpp", "#include \"framework/semver.hpp\"\n"}},
         {}},
        {"a layer reaching up",
         {{"platform/platform.cpp", "\n#include \"framework/semver.hpp\"\n"},
          {"framework/semver.hpp", ""},
          {"update/http.cpp", "#include \"main/startup.hpp\"\n"},
          {"main/startup.hpp", ""}},
         {"platform/platform.cpp:2: platform includes framework/semver.hpp (back edge)",
          "update/http.cpp:1: update includes main/startup.hpp (back edge)"}},
        {"tools and the updater beside each other and below main",
         {{"tools/pack.cpp", "#include \"updater/apply.hpp\"\n"},
          {"updater/apply.hpp", "#include \"update/version.hpp\"\n"},
          {"updater/main.cpp", "#include \"main/startup.hpp\"\n"},
          {"update/version.hpp", ""},
          {"main/startup.hpp", ""}},
         {"tools/pack.cpp:1: tools includes updater/apply.hpp (back edge)",
          "updater/apply.hpp:1: updater includes update/version.hpp (back edge)",
          "updater/main.cpp:1: updater includes main/startup.hpp (back edge)"}},
        {"a bare name is its own folder's file",
         {{"main/app.cpp", "#include \"startup.hpp\"\n"},
          {"update/startup.hpp", ""},
          {"framework/log.cpp", "#include \"log.hpp\"\n"},
          {"main/icon_tool/icon_tool.cpp", "#include \"startup.hpp\"\n#include \"app.hpp\"\n"},
          {"main/app.hpp", ""}},
         {"main/app.cpp:1: \"startup.hpp\" names no file under src/",
          "framework/log.cpp:1: \"log.hpp\" names no file under src/",
          "main/icon_tool/icon_tool.cpp:1: \"startup.hpp\" names no file under src/"}},
        {"an include root outside src/",
         {{"main/app.cpp", "#include \"assets/assets.hpp\"\n"},
          {"update/http.cpp", "#include \"assets/assets.hpp\"\n"}},
         {"update/http.cpp:1: update includes assets/assets.hpp (back edge)"}},
        {"commented out",
         {{"platform/a.cpp", "// #include \"main/app.hpp\"\n/*\n#include \"main/app.hpp\"\n*/\n"},
          {"main/app.hpp", ""}},
         {}},
        {"two units of one layer including each other",
         {{"update/manifest.hpp", ""},
          {"update/manifest.cpp", "#include \"update/manifest.hpp\"\n#include \"update/pipeline.hpp\"\n"},
          {"update/pipeline.hpp", ""},
          {"update/pipeline.cpp", "#include \"update/pipeline.hpp\"\n#include \"update/manifest.hpp\"\n"}},
         {"cycle: update/manifest → update/pipeline → update/manifest"}},
    };
    for (const Case& c : cases) {
        // Passes the same `outside` set as the real tree's test, so the table exercises the rules
        // under the same conditions.
        std::vector<std::string> faults = check(c.sources, {"assets"});
        EXPECT_EQ(faults, c.faults) << c.what << ":\n" << lines(faults);
    }
}

TEST(Layering, SourceTreeIncludesOnlyDownward) {
    const fs::path root = ZORVAN_SOURCE_DIR;
    std::vector<Source> sources;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp" && extension != ".h" && extension != ".c") continue;
        // Binary mode leaves any carriage return at the end of a line, which does no harm because
        // the include pattern is not anchored there.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // generic_string gives "/" separators on every platform, which layer_of and the include
        // lookup depend on.
        sources.push_back({entry.path().lexically_relative(root).generic_string(), text.str()});
    }
    // An empty list yields no faults, so without this check a wrong root holding no sources would
    // let the test pass.
    ASSERT_GT(sources.size(), 50u) << "the source tree was not found at " << root;
    // check looks only at includes, so a file in a new folder that includes nothing outside it
    // would go unnoticed without this loop.
    for (const Source& s : sources)
        EXPECT_TRUE(MAY_USE.contains(layer_of(s.name))) << s.name << " is in no known layer";
    // The embedded assets are generated beside the build; only their header is included.
    const std::vector<std::string> faults = check(sources, {"assets"});
    EXPECT_TRUE(faults.empty()) << lines(faults);
}

}  // namespace
