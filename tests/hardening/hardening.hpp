#pragma once
// The fixture shared by the fault cases: a temporary installation at 1.3.0 that the whole attempt
// runs against, with the sentence, the cause and the unchanged installation checked together.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "update/pipeline.hpp"
#include "update_test_helpers.hpp"

namespace zorvan::hardening {

namespace fs = std::filesystem;
using update::Sentence;

inline const std::string VERSION_PATH = "/v1/version";
inline const std::string MANIFEST_PATH = "/updates/windows/1.4.0.json";
inline const std::string SIGNATURE_PATH = "/updates/windows/1.4.0.json.sig";
inline const std::string PACKAGE_PATH = "/updates/windows/ZorvanTest-1.4.0-full.nupkg";

struct Outcome {
    update::PipelineResult result;
    std::vector<std::string> messages;

    std::string reason() const { return result ? std::string() : result.error().reason; }
};

// Lowercase copy, for causes whose capitalisation differs between library versions.
std::string lowercase(std::string text);

// The game folder, the marker and the updater: everything an attempt must never touch.
std::string installation_hash(const test::TestInstallation& installation);

// Runs `argv` (no shell) and fails the test when it does not end with status 0.
bool run_ok(const std::vector<std::string>& argv, const fs::path& working_directory = {});

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override;

    // An installation at `version` whose attempts talk to `origin`.
    void install(const std::string& origin, const std::string& version = "1.3.0");

    update::LauncherContext context_;
    test::TempDir dir_;
    test::TestInstallation installation_;
    fs::path updater_log_;

    Outcome run();
    // An attempt that must end with `sentence`, for a reason that holds `cause` (any letter case),
    // leave the installation as it was and start no updater.
    Outcome expect_failure(Sentence sentence, const std::string& cause);
};

}  // namespace zorvan::hardening
