// The packages folder on file systems that fail under the download: a small tmpfs that fills up,
// and a folder the launcher cannot write to. Mounting needs privileges; without them the full-disk
// case is skipped and the read-only case falls back to what the machine allows.
#include <random>

#include <unistd.h>

#include "hardening.hpp"

namespace zorvan::hardening {
namespace {

// A tmpfs mounted over a folder, unmounted on destruction.
class Tmpfs {
public:
    Tmpfs(fs::path at, const std::string& options) : at_(std::move(at)) {
        mounted_ = test::run_program({"mount", "-t", "tmpfs", "-o", options, "tmpfs", at_.string()}) == 0;
    }
    ~Tmpfs() {
        if (mounted_ && test::run_program({"umount", at_.string()}) != 0) test::run_program({"umount", "-l", at_.string()});
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// A release whose package is about 1 MiB of data that does not compress.
test::Release large_release() {
    auto files = test::default_game_files("1.4.0");
    std::mt19937 random(20260101);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    files["data/noise.bin"] = noise;
    return test::make_release("1.4.0", files);
}

class DiskFaults : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        release_ = large_release();
        server_.serve_version("1.4.0");
        server_.publish(release_);
        install(server_.origin());
    }
    test::TestServer server_;
    test::Release release_;
};

TEST_F(DiskFaults, PackagesFolderFillingUpDuringTheDownloadIsInterrupted) {
    Tmpfs small(installation_.packages, "size=256k,mode=0755");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN); full-disk case not run";
    Outcome outcome = expect_failure(update::INTERRUPTED, "No space left on device");
    // The transfer had started: progress went out, but the check never began.
    EXPECT_NE(std::find(outcome.messages.begin(), outcome.messages.end(),
                        "progress:0/" + std::to_string(release_.package.size())),
              outcome.messages.end());
    EXPECT_EQ(std::count_if(outcome.messages.begin(), outcome.messages.end(),
                            [](const std::string& m) { return m.starts_with("status:Verifying"); }),
              0);
}

TEST_F(DiskFaults, PackagesFolderThatCannotBeWrittenIsInterrupted) {
    Tmpfs read_only(installation_.packages, "ro,size=64k");
    std::string cause = "Read-only file system";
    if (!read_only.mounted()) {
        if (geteuid() != 0) {
            fs::permissions(installation_.packages, fs::perms::owner_read | fs::perms::owner_exec);
            cause = "Permission denied";
        } else {
            // Root writes through any mode; a file where the folder should be stops it all the same.
            fs::remove_all(installation_.packages);
            test::write_file(installation_.packages, "not a folder\n");
            cause = "Not a directory";
        }
    }
    expect_failure(update::INTERRUPTED, cause);
    if (!read_only.mounted() && geteuid() != 0) fs::permissions(installation_.packages, fs::perms::owner_all);
}

}  // namespace
}  // namespace zorvan::hardening

namespace zorvan::hardening {
namespace {

// A leftover ".partial" that is a link into the game folder: the download must replace the link,
// not write the package through it into the installed game.
TEST_F(DiskFaults, LeftoverPartialLinkingIntoTheGameIsNotWrittenThrough) {
    const fs::path partial = installation_.packages / "ZorvanTest-1.4.0-full.partial";
    fs::create_symlink(installation_.game / "ZorvanGame.exe", partial);
    const std::string before = installation_hash(installation_);
    Outcome outcome = run();
    EXPECT_TRUE(outcome.result.has_value()) << outcome.reason();
    EXPECT_EQ(installation_hash(installation_), before) << "the download wrote into the game folder";
    const fs::path package = installation_.packages / release_.file_name;
    EXPECT_FALSE(fs::is_symlink(package));
    EXPECT_EQ(test::sha256_file_hex(package), test::sha256_hex(release_.package));
}

}  // namespace
}  // namespace zorvan::hardening
