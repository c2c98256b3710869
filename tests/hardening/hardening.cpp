#include "hardening.hpp"

#include <algorithm>

namespace zorvan::hardening {

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string installation_hash(const test::TestInstallation& installation) {
    std::string all = test::hash_tree(installation.game);
    for (const char* name : {".portable", "updater"}) {
        fs::path file = installation.root / name;
        all += name;
        if (fs::is_regular_file(file)) all += test::sha256_file_hex(file);
    }
    return all;
}

bool run_ok(const std::vector<std::string>& argv, const fs::path& working_directory) {
    int status = test::run_program(argv, working_directory, std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "");
    return status == 0;
}

void FaultTest::SetUp() {
    updater_log_ = dir_.path() / "updater.log";
    setenv("ZORVAN_GAME_LOG", (dir_.path() / "game.log").c_str(), 1);
    setenv("ZORVAN_UPDATER_LOG", updater_log_.c_str(), 1);
}

void FaultTest::install(const std::string& origin, const std::string& version) {
    test::InstallationOptions options;
    options.version = version;
    installation_ = test::make_installation(dir_.path(), options);
    context_ = update::testing::context_for(installation_, origin);
    // A stalled package ends after this much silence; the product's own limit stays as it is.
    context_.download_stall_limit = std::chrono::seconds(2);
}

Outcome FaultTest::run() {
    auto [sender, receiver] = platform::make_channel<update::WorkerMessage>();
    Outcome outcome;
    outcome.result = update::run_update_pipeline(context_, std::move(sender));
    outcome.messages = update::testing::drain(receiver);
    return outcome;
}

Outcome FaultTest::expect_failure(Sentence sentence, const std::string& cause) {
    const std::string before = installation_hash(installation_);
    Outcome outcome = run();
    EXPECT_FALSE(outcome.result.has_value()) << "the attempt succeeded";
    if (!outcome.result) {
        EXPECT_EQ(outcome.result.error().sentence, sentence) << outcome.reason();
    }
    EXPECT_NE(lowercase(outcome.reason()).find(lowercase(cause)), std::string::npos)
        << "the attempt failed for another reason: " << outcome.reason();
    EXPECT_EQ(installation_hash(installation_), before) << "the installation changed";
    EXPECT_FALSE(fs::exists(updater_log_)) << "an updater was started";
    return outcome;
}

}  // namespace zorvan::hardening
