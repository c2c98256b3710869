// The real launcher beside a missing or cut-short window module, as a partly extracted ZIP leaves
// it: a clean "Error: " exit with the extract sentence, never a signal.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "test_support.hpp"
#include "update/sentences.hpp"

namespace {

namespace fs = std::filesystem;
using zorvan::test::TempDir;

TEST(WindowModule, MissingOrTruncatedEndsWithTheExtractSentenceAndStatusOne) {
    const fs::path module_name = fs::path(ZORVAN_WINDOW_MODULE).filename();
    // Read from the built module so that the cut lengths follow its real size: 50,000 bytes would
    // be cut to 5,000 and to 49,999.
    const std::uintmax_t full = fs::file_size(ZORVAN_WINDOW_MODULE);
    struct Case {
        const char* name;
        bool present;
        std::uintmax_t length;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", false, 0, "the file is missing"},
        {"empty", true, 0, "the file is incomplete or damaged"},
        {"headers cut", true, 100, "the file is incomplete or damaged"},
        {"cut inside its code (the loader faulted here)", true, full / 10,
         "the file is incomplete or damaged"},
        {"last byte missing", true, full - 1, "the file is incomplete or damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::copy_file(ZORVAN_LAUNCHER, dir.path() / "Zorvan");
        if (c.present) {
            fs::copy_file(ZORVAN_WINDOW_MODULE, dir.path() / module_name);
            // Only the copy in the temporary folder is cut. Length 0 leaves a file that exists but
            // is empty, which has to be reported as damaged, not as missing.
            fs::resize_file(dir.path() / module_name, c.length);
        }
        zorvan::test::ProcessOptions options;
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        const auto run =
            zorvan::test::run_captured({zorvan::platform::to_utf8(dir.path() / "Zorvan")}, options);
        // Rules out a crash and a hang as well: run_captured gives 128 plus the signal, so 139 for
        // a segmentation fault, and -1 when the launcher did not start or ran past the limit.
        EXPECT_EQ(run.status, 1) << run.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(zorvan::platform::to_utf8(module_name) + ": " + c.reason), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(zorvan::update::EXTRACT), std::string::npos) << run.err;
    }
}

}  // namespace
