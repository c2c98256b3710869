#pragma once
// A temporary folder and file writes on the platform layer alone, so the tests that use them also
// build and run on Windows (under Wine) without the Linux test support.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace zorvan::framework_test {

class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<unsigned> counter{0};
        const std::string name = "zorvan-test-" + std::to_string(platform::current_process_id()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(std::random_device{}());
        path_ = std::filesystem::temp_directory_path() / platform::path_from_utf8(name);
        EXPECT_FALSE(platform::create_folders(path_)) << platform::to_utf8(path_);
    }
    ~ScratchFolder() { platform::remove_tree(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Creates the file's folders and writes `content`; fails the test when it cannot.
inline void write_text(const std::filesystem::path& file, std::string_view content) {
    ASSERT_FALSE(platform::create_folders(file.parent_path())) << platform::to_utf8(file);
    std::FILE* out = platform::open_file(file, "wb");
    ASSERT_NE(out, nullptr) << platform::to_utf8(file);
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    ASSERT_TRUE(std::fclose(out) == 0 && written) << platform::to_utf8(file);
}

inline std::string record_text(std::string_view id, std::string_view version, std::string_view launcher) {
    return "{\"id\": \"" + std::string(id) + "\", \"version\": \"" + std::string(version) +
           "\", \"launcher\": \"" + std::string(launcher) + "\"}";
}

}  // namespace zorvan::framework_test
