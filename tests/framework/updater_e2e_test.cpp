// The real updater binary in temporary installations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <thread>

#include "framework/manager.hpp"
#include "helpers.hpp"

namespace zorvan::framework_test {
namespace {

using namespace std::chrono_literals;

const std::string UPDATER = ZORVAN_UPDATER_PATH;

// Everything in the root but the log: what a failed run must leave exactly as it was.
std::string root_hash(const fs::path& root) {
    TempDir copy;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename() == "updater.log") continue;
        fs::copy(entry.path(), copy.path() / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    return tree_hash(copy.path()) + "|" + tree_hash(root / "game");
}

std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".staging-") || name.starts_with(".previous-") ||
            name.starts_with(".updater-journal")) {
            names.push_back(name);
        }
    }
    return names;
}

class Updater : public ::testing::Test {
protected:
    TempDir temp;
    fs::path root = temp.path() / "Zorvan root";
    fs::path game = root / "game";
    fs::path packages = root / "packages";
    fs::path ran = temp.path() / "ran.txt";
    fs::path fresh = temp.path() / "fresh";  // the new game folder, packed into packages/
    fs::path package = packages / "ZorvanTest-1.1.0-full.nupkg";

    std::string launcher_script(std::string_view version) {
        return "#!/bin/sh\necho \"ran " + std::string(version) + " $(pwd) $*\" >> '" + ran.string() + "'\n";
    }

    void SetUp() override {
        write_file(root / ".portable", "");
        write_file(root / "updater", "placeholder");
        write_file(game / "install.json", record_json("ZorvanTest", "1.0.0", "Zorvan"));
        write_file(game / "Zorvan", launcher_script("1.0.0"), true);
        write_file(game / "ZorvanGame.exe", "old game", true);
        write_file(game / "data" / "old-only.txt", "old");
        write_file(game / "data" / "level1.txt", "old level");

        write_file(fresh / "install.json", record_json("ZorvanTest", "1.1.0", "Zorvan"));
        write_file(fresh / "Zorvan", launcher_script("1.1.0"), true);
        write_file(fresh / "ZorvanGame.exe", "new game", true);
        write_file(fresh / "data" / "level1.txt", "new level");
        write_file(fresh / "data" / "deeper" / "level2 with space.txt", "new level 2");
        fs::create_directories(packages);
        ASSERT_EQ(test::run_program({"zip", "-qr", package.string(), "."}, fresh), 0);
    }

    std::vector<std::string> apply_arguments(const fs::path& which, bool restart = true) {
        std::vector<std::string> argv = {UPDATER,        "apply",        "--package",
                                         which.string(), "--silent",     "--root",
                                         root.string(),  "--packageDir", packages.string()};
        if (!restart) argv.push_back("--norestart");
        return argv;
    }

    std::string log() { return read_file(root / "updater.log"); }
};

TEST_F(Updater, ReplacesTheGameFolderAndStartsTheNewLauncher) {
    write_file(packages / "ZorvanTest-1.0.0-full.nupkg", "older package");
    write_file(packages / "ZorvanTest-1.2.0-full.partial", "a download in progress");
    auto argv = apply_arguments(package);
    argv.insert(argv.end(), {"--", "--level", "two words"});
    ASSERT_EQ(run(argv), 0) << log();
    ASSERT_TRUE(wait_for_file(ran)) << log();
    EXPECT_EQ(read_file(ran), "ran 1.1.0 " + game.string() + " --level two words\n");
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_EQ(fs::status(game / "Zorvan").permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_EQ(fs::status(game / "data" / "level1.txt").permissions() & fs::perms(0777), fs::perms(0644));
    EXPECT_TRUE(fs::exists(package));
    EXPECT_FALSE(fs::exists(packages / "ZorvanTest-1.0.0-full.nupkg"));
    EXPECT_TRUE(fs::exists(packages / "ZorvanTest-1.2.0-full.partial"));
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_NE(log().find("installed ZorvanTest 1.1.0"), std::string::npos) << log();
}

TEST_F(Updater, NoRestartAndTheJournalFallback) {
    ASSERT_EQ(run(apply_arguments(package, false), {{"ZORVAN_UPDATER_TEST_USE_JOURNAL", "1"}}), 0) << log();
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_NE(log().find("through the journal"), std::string::npos) << log();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Updater, WaitsUntilTheLauncherHasEnded) {
    ChildProcess launcher({"/bin/sleep", "60"});
    const std::string before = tree_hash(game);
    auto argv = apply_arguments(package);
    argv.insert(argv.end(), {"--waitPid", std::to_string(launcher.pid())});
    ChildProcess updater(argv);
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(updater.running()) << "the updater did not wait";
    EXPECT_EQ(tree_hash(game), before);
    EXPECT_TRUE(leftovers(root).empty());
    // Killed but not reaped: the updater must take the zombie for an ended process.
    kill(launcher.pid(), SIGKILL);
    EXPECT_EQ(updater.wait(120s), 0) << log();
    launcher.wait(10s);
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    ASSERT_TRUE(wait_for_file(ran));
    EXPECT_NE(log().find("waiting for process " + std::to_string(launcher.pid())), std::string::npos);
}

TEST_F(Updater, TheFrameworksApplyHandsOverToTheRealUpdater) {
    fs::copy_file(UPDATER, root / "updater", fs::copy_options::overwrite_existing);
    ChildProcess launcher({"/bin/sleep", "60"});
    auto manager =
        framework::UpdateManager::create(std::make_shared<framework::EmptySource>(), game / "Zorvan");
    ASSERT_TRUE(manager) << manager.error();
    framework::Asset release;
    release.file_name = package.filename().string();
    framework::ApplyRequest request;
    request.wait_pid = launcher.pid();
    request.restart_arguments = {"after update"};
    ASSERT_TRUE(manager->apply(release, request));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(ran));
    kill(launcher.pid(), SIGKILL);
    launcher.wait(10s);
    ASSERT_TRUE(wait_for_file(ran)) << log();
    EXPECT_EQ(read_file(ran), "ran 1.1.0 " + game.string() + " after update\n");
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
}

TEST_F(Updater, CommandLineErrorsAndHelp) {
    EXPECT_EQ(run({UPDATER}), 2);
    EXPECT_EQ(run({UPDATER, "apply", "--package", package.string()}), 2);
    EXPECT_EQ(run({UPDATER, "apply", "--package", package.string(), "--root", root.string(), "--packageDir",
                   packages.string(), "--waitPid", "x"}),
              2);
    EXPECT_EQ(run({UPDATER, "--help"}), 0);
    EXPECT_FALSE(fs::exists(root / "updater.log"));
}

TEST_F(Updater, ALauncherThatCannotStartLeavesTheUpdateInPlace) {
    fs::permissions(fresh / "Zorvan", fs::perms(0644), fs::perm_options::replace);
    fs::remove(package);
    ASSERT_EQ(test::run_program({"zip", "-qr", package.string(), "."}, fresh), 0);
    EXPECT_EQ(run(apply_arguments(package)), 1);
    EXPECT_EQ(tree_hash(game), tree_hash(fresh));
    EXPECT_NE(log().find("cannot start"), std::string::npos) << log();
}

// A package the updater must refuse: how to make it, and a word of the reason it logs.
struct Hostile {
    std::string name;
    std::function<void(const fs::path& fresh, const fs::path& archive)> make;
    std::string reason;
};

std::vector<ZipEntry> good_entries(const fs::path& fresh) {
    return {{"install.json", read_file(fresh / "install.json"), 0100644},
            {"Zorvan", read_file(fresh / "Zorvan"), 0100755},
            {"data/level1.txt", "new level", 0100644}};
}

void with_extra(const fs::path& fresh, const fs::path& archive, ZipEntry extra) {
    auto entries = good_entries(fresh);
    entries.insert(entries.begin() + 2, std::move(extra));  // after some entries were written
    write_zip(archive, entries);
}

void flip_byte_after(const fs::path& archive, std::string_view marker) {
    std::string bytes = read_file(archive);
    std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at + marker.size() - 1] ^= 1;
    write_file(archive, bytes);
}

const Hostile HOSTILE[] = {
    {"parent",
     [](auto& f, auto& a) {
         with_extra(f, a, {"../evil.txt", "evil", 0100644});
     },
     "unsafe entry name"},
    {"deep_parent",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/../../evil.txt", "evil", 0100644});
     },
     "unsafe entry name"},
    {"absolute",
     [](auto& f, auto& a) {
         with_extra(f, a, {"/tmp/zorvan-evil.txt", "evil", 0100644});
     },
     "root"},
    {"drive",
     [](auto& f, auto& a) {
         with_extra(f, a, {"C:evil.txt", "evil", 0100644});
     },
     "root"},
    {"backslash",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data\\evil.txt", "evil", 0100644});
     },
     "backslash"},
    {"link_attribute",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/link", "/etc/passwd", 0120777});
     },
     "link entry"},
    {"link_by_zip",
     [](auto& f, auto& a) {
         fs::create_symlink("/etc/passwd", f / "data" / "passwd-link");
         ASSERT_EQ(test::run_program({"zip", "-qry", a.string(), "."}, f), 0);
     },
     "link entry"},
    {"fifo",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/fifo", "", 0010644});
     },
     "another kind"},
    {"encrypted",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/secret.txt", "secret", 0100644, false, 8, true});
     },
     "encrypted"},
    {"bzip2",
     [](auto& f, auto& a) {
         if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip without bzip2";
         with_extra(f, a, {"data/packed.txt", std::string(1000, 'z'), 0100644, false, ZIP_CM_BZIP2});
     },
     "unsupported method"},
    {"crc",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/stored.txt", "STORED-CONTENT-MARKER", 0100644, false, ZIP_CM_STORE});
         flip_byte_after(a, "STORED-CONTENT-MARKER");
     },
     "CRC"},
    {"duplicate",
     [](auto& f, auto& a) {
         with_extra(f, a, {"data/./level1.txt", "again", 0100644});
     },
     "named twice"},
    {"no_record",
     [](auto& f, auto& a) {
         auto entries = good_entries(f);
         entries.erase(entries.begin());
         write_zip(a, entries);
     },
     "installation record"},
    {"bad_record",
     [](auto& f, auto& a) {
         auto entries = good_entries(f);
         entries[0].content = record_json("ZorvanTest", "1.1", "Zorvan");
         write_zip(a, entries);
     },
     "installation record"},
    {"no_launcher",
     [](auto& f, auto& a) {
         auto entries = good_entries(f);
         entries.erase(entries.begin() + 1);
         write_zip(a, entries);
     },
     "no launcher"},
    {"other_application",
     [](auto& f, auto& a) {
         auto entries = good_entries(f);
         entries[0].content = record_json("SomeoneElse", "1.1.0", "Zorvan");
         write_zip(a, entries);
     },
     "is for \"SomeoneElse\""},
    {"not_a_zip", [](auto&, auto& a) { write_file(a, "this is no archive"); }, "not a valid ZIP"},
    {"missing", [](auto&, auto&) {}, "is not a file"},
};

class UpdaterRefuses : public Updater, public ::testing::WithParamInterface<Hostile> {};

TEST_P(UpdaterRefuses, AndLeavesTheInstallationAsItWas) {
    const fs::path hostile = packages / ("ZorvanTest-1.1.0-" + GetParam().name + ".nupkg");
    GetParam().make(fresh, hostile);
    if (IsSkipped()) return;
    const std::string before = root_hash(root);
    EXPECT_EQ(run(apply_arguments(hostile)), 1) << log();
    EXPECT_EQ(root_hash(root), before);
    EXPECT_NE(log().find("failed, the installation is unchanged"), std::string::npos) << log();
    EXPECT_NE(log().find(GetParam().reason), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_FALSE(fs::exists(temp.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/zorvan-evil.txt"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(ran)) << "a refused package must not restart anything";
}

INSTANTIATE_TEST_SUITE_P(HostilePackages, UpdaterRefuses, ::testing::ValuesIn(HOSTILE),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorvan::framework_test
