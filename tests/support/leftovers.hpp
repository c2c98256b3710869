#pragma once
// What an updater run may leave in an installation root only while it is running: its staging and
// previous folders and its journal.
#include <filesystem>
#include <string>
#include <vector>

namespace zorvan::test {

inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".staging-") || name.starts_with(".previous-") ||
            name.starts_with(".updater-journal"))
            names.push_back(name);
    }
    return names;
}

}  // namespace zorvan::test
