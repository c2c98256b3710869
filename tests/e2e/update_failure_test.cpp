// When the updater cannot apply a package the launcher accepted, the player is never left with
// nothing: the installation stays as it was, the old launcher comes back and shows a sentence, and
// it does not hand the package over again by itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "descendants.hpp"
#include "leftovers.hpp"
#include "test_support.hpp"

namespace zorvan::test {
namespace {

constexpr int ORIGIN_PORT = 48443;

// A tmpfs mounted over a folder (needs privileges), unmounted on destruction.
class Tmpfs {
public:
    Tmpfs(fs::path at, const std::string& options) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = run_program({"mount", "-t", "tmpfs", "-o", options, "tmpfs", at_.string()}) == 0;
    }
    ~Tmpfs() {
        if (mounted_ && run_program({"umount", at_.string()}) != 0)
            run_program({"umount", "-l", at_.string()});
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    bool resize(std::uintmax_t bytes) {
        const std::string size = "remount,size=" + std::to_string(bytes / 1024 + 1) + "k";
        return run_program({"mount", "-o", size, at_.string()}) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

bool window_shown(const std::string& display) {
    return run_program({"xdotool", "search", "--name", "^Zorvan$"}, {}, std::chrono::seconds(30),
                       {{"DISPLAY", display}}) == 0;
}

TEST(UpdateFailureRoad, AFullDiskBringsBackTheOldLauncherWithASentenceAndNoSecondHandOver) {
    TempDir dir;
    Tmpfs volume(dir.path() / "volume", "size=256m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    InstallationOptions options;
    options.version = "1.3.0";
    options.launcher_binary = LAUNCHER_BINARY;
    options.updater_binary = UPDATER_BINARY;
    TestInstallation inst = make_installation(dir.path() / "volume", options);
    const fs::path game_log = dir.path() / "game.log";

    // The download fits; its 64 MiB of zeros, once extracted, do not.
    auto files = default_game_files("1.4.0");
    for (auto& [name, content] : launcher_files(LAUNCHER_BINARY)) files[name] = std::move(content);
    files["data/zeros.bin"] = std::string(64 << 20, '\0');
    Release release = make_release("1.4.0", files);
    const fs::space_info space = fs::space(inst.root);
    ASSERT_TRUE(volume.resize(space.capacity - space.free + release.package.size() + (4 << 20)));

    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    server.publish(release, LAUNCHER_UPDATES);
    Xvfb x;
    ASSERT_TRUE(x.ok());
    Descendants descendants;  // the updater and the launcher it restarts come back to us
    ASSERT_TRUE(descendants.adopting());
    const std::string before = hash_tree(inst.game);

    ChildProcess launcher({inst.launcher.string()}, {{"ZORVAN_GAME_LOG", game_log.string()},
                                                     {"NO_PROXY", "localhost,127.0.0.1"},
                                                     {"no_proxy", "localhost,127.0.0.1"},
                                                     {"DISPLAY", x.display()}});
    EXPECT_EQ(launcher.wait(std::chrono::seconds(120)), 0) << "the first launcher hands over and closes";

    // The updater restarts the old launcher, which takes the note the updater left.
    const fs::path updater_log = inst.root / "updater.log";
    const fs::path note = inst.packages / "update-failed";
    for (int i = 0; i < 1200; ++i) {
        if (fs::exists(updater_log) &&
            read_file(updater_log).find("restarted the launcher") != std::string::npos && !fs::exists(note))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = fs::exists(updater_log) ? read_file(updater_log) : "";
    EXPECT_NE(log.find("failed, the installation is unchanged"), std::string::npos) << log;
    EXPECT_NE(log.find("restarted the launcher"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(note)) << "the restarted launcher did not read the note";
    EXPECT_EQ(hash_tree(inst.game), before);
    EXPECT_TRUE(leftovers(inst.root).empty());

    // The restarted launcher shows its failure window until Escape closes it.
    for (int i = 0; i < 60 && !window_shown(x.display()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(window_shown(x.display())) << "no window after the failed update";
    for (int i = 0; i < 20 && window_shown(x.display()); ++i)
        run_program({"xdotool", "search", "--sync", "--name", "^Zorvan$", "windowfocus", "--sync", "%1",
                     "key", "Escape"},
                    {}, std::chrono::seconds(30), {{"DISPLAY", x.display()}});
    EXPECT_FALSE(window_shown(x.display())) << "Escape did not close the failure window";
    // Once every process of the road has ended, what they did not do is settled: the restarted
    // launcher asked the server nothing and no game ran.
    ASSERT_TRUE(descendants.wait_for_all(std::chrono::seconds(60))) << "a process of the road is still running";
    EXPECT_EQ(server.request_paths(),
              (std::vector<std::string>{"/v1/version", LAUNCHER_UPDATES + "1.4.0.json",
                                        LAUNCHER_UPDATES + "1.4.0.json.sig",
                                        LAUNCHER_UPDATES + release.file_name, "/v1/version"}));
    EXPECT_FALSE(fs::exists(game_log));
}

// Two launchers on one installation, the second started while the first downloads: the second must
// not take the first's download away (the first then ends with the new game started), and it shows
// the interrupted sentence instead of a false verification failure.
TEST(UpdateFailureRoad, ASecondLauncherLeavesTheFirstsDownloadAlone) {
    TempDir dir;
    InstallationOptions options;
    options.version = "1.3.0";
    options.launcher_binary = LAUNCHER_BINARY;
    options.updater_binary = UPDATER_BINARY;
    TestInstallation inst = make_installation(dir.path(), options);
    const fs::path game_log = dir.path() / "game.log";
    auto files = default_game_files("1.4.0");
    for (auto& [name, content] : launcher_files(LAUNCHER_BINARY)) files[name] = std::move(content);
    Release release = make_release("1.4.0", files);

    TestServer server(true, ORIGIN_PORT);
    server.serve_version("1.4.0");
    server.publish(release, LAUNCHER_UPDATES);
    // The first download waits until the second launcher has its signature, so the second reaches
    // the packages folder while the first still owns it.
    std::mutex mutex;
    std::condition_variable changed;
    int signatures = 0;
    bool package_requested = false;
    const std::string signature_path = LAUNCHER_UPDATES + "1.4.0.json.sig";
    server.on_get(signature_path, [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(release.signature, "application/octet-stream");
        std::lock_guard lock(mutex);
        ++signatures;
        changed.notify_all();
    });
    server.on_get(LAUNCHER_UPDATES + release.file_name,
                  [&](const httplib::Request&, httplib::Response& response) {
                      std::unique_lock lock(mutex);
                      package_requested = true;
                      changed.notify_all();
                      changed.wait_for(lock, std::chrono::seconds(60), [&] { return signatures >= 2; });
                      response.set_content(release.package, "application/octet-stream");
                  });
    Xvfb x;
    ASSERT_TRUE(x.ok());
    const std::vector<std::pair<std::string, std::string>> env = {{"ZORVAN_GAME_LOG", game_log.string()},
                                                                  {"NO_PROXY", "localhost,127.0.0.1"},
                                                                  {"no_proxy", "localhost,127.0.0.1"},
                                                                  {"DISPLAY", x.display()}};

    ChildProcess first({inst.launcher.string()}, env);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return package_requested; }));
    }
    ChildProcess second({inst.launcher.string()}, env);
    EXPECT_EQ(first.wait(std::chrono::seconds(120)), 0);
    ASSERT_TRUE(wait_for_file(game_log, std::chrono::seconds(120)))
        << (fs::exists(inst.root / "updater.log") ? read_file(inst.root / "updater.log") : "no updater log");
    EXPECT_EQ(read_file(game_log), "version=1.4.0\ncwd=" + inst.game.string() + "\nargs=0\n");

    // The second shows its failure and waits for the player; it never downloaded.
    EXPECT_EQ(second.wait(std::chrono::milliseconds(0)), std::nullopt)
        << "the second launcher closed by itself";
    const auto paths = server.request_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), LAUNCHER_UPDATES + release.file_name), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), signature_path), 2);
    std::optional<int> status;
    for (int i = 0; i < 20 && !status; ++i) {
        run_program({"xdotool", "search", "--sync", "--pid", std::to_string(second.pid()), "--name",
                     "^Zorvan$", "windowfocus", "--sync", "%1", "key", "Escape"},
                    {}, std::chrono::seconds(30), {{"DISPLAY", x.display()}});
        status = second.wait(std::chrono::seconds(1));
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zorvan::test
