/*
 * Runs the update manager against a throwaway portable installation and an in-memory feed, so
 * checking, downloading and applying need no network. The fixture lays out the root with its
 * marker, record and launcher, and a fake source hands out the feed and writes the package bytes.
 * Each manager() call creates a new manager over the same folders and the same source, so files
 * under packages and the source's counters carry over between calls within one test. The tests
 * that apply an update put a shell script where the updater belongs and judge by the files it
 * leaves.
 */
#include "framework/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "descendants.hpp"
#include "framework/command_line.hpp"
#include "helpers.hpp"

namespace zorvan::framework {
namespace {

namespace fs = std::filesystem;
using framework_test::record_json;
using framework_test::TempDir;
using test::read_file;
using test::write_file;

// 13 bytes long, which is the default size in update(); change both together or the downloads fail
// as size mismatches.
constexpr const char* PACKAGE_BYTES = "package bytes";

class FakeSource : public UpdateSource {
public:
    // Two kinds of nothing: an empty Feed is a feed that answered without releases, while nullopt
    // is a feed that gave no answer.
    std::optional<Feed> feed_value = Feed{};
    std::string content = PACKAGE_BYTES;
    // When set, download returns before it writes, so that call leaves no partial file of its own.
    std::optional<DownloadFailure> failure;
    int feed_calls = 0;
    int download_calls = 0;
    fs::path download_path;
    // Kept only to compare its address with the pointer the test passed in; it is not called
    // through later.
    const ProgressFn* progress_seen = nullptr;

    std::optional<Feed> feed() override {
        ++feed_calls;
        return feed_value;
    }
    DownloadResult download(const Asset&, const fs::path& local_path, const ProgressFn* progress) override {
        ++download_calls;
        download_path = local_path;
        progress_seen = progress;
        if (failure) return std::unexpected(*failure);
        write_file(local_path, content);
        if (progress) (*progress)(100);
        return {};
    }
};

class Manager : public ::testing::Test {
protected:
    TempDir temp;
    // The space in the name is deliberate input: it makes the expected Windows command line need
    // quotes around the paths.
    fs::path root = temp.path() / "Zorvan root";
    fs::path game = root / "game";
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::string package_sha256;

    // The checksum is taken from the same bytes the source writes, so an untouched download passes
    // both the size and the checksum test.
    void SetUp() override {
        write_file(root / ".portable", "");
        write_file(game / "install.json", record_json("ZorvanTest", "1.4.0", "Zorvan"));
        write_file(game / "Zorvan", "launcher", true);
        write_file(temp.path() / "bytes", PACKAGE_BYTES);
        package_sha256 = *sha256_file(temp.path() / "bytes");
    }

    // Reads `source` at the time of the call, so a test that swaps in another source must do so
    // before calling this.
    UpdateManager manager(ManagerOptions options = {}) {
        auto created = UpdateManager::create(source, game / "Zorvan", options);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        return std::move(*created);
    }

    // An empty sha256 stands for the right one. Passing another hash or size breaks exactly that
    // one check, and the route stays empty, so the full package is what gets downloaded.
    UpdateInfo update(std::string sha256 = "", std::uint64_t size = 13) {
        Asset asset;
        asset.package_id = "ZorvanTest";
        asset.version = "1.5.0";
        asset.type = "full";
        asset.file_name = "ZorvanTest-1.5.0-full.nupkg";
        asset.sha256 = sha256.empty() ? package_sha256 : sha256;
        asset.size = size;
        return UpdateInfo{asset, *parse_semver("1.5.0")};
    }
};

TEST_F(Manager, ReadsTheLocatedInstallation) {
    auto m = manager();
    EXPECT_TRUE(m.is_portable());
    EXPECT_EQ(m.app_id(), "ZorvanTest");
    EXPECT_EQ(m.installed_version().to_string(), "1.4.0");
    EXPECT_EQ(m.packages_folder(), root / "packages");
    EXPECT_EQ(m.installation().updater, root / "updater");
    // Only the marker goes; the record and the launcher stay, so the marker alone decides the
    // answer.
    fs::remove(root / ".portable");
    EXPECT_FALSE(manager().is_portable());
}

TEST_F(Manager, CannotBeCreatedOutsideAnInstallation) {
    // One level above the game folder, where there is no record beside the launcher.
    EXPECT_FALSE(UpdateManager::create(source, root / "Zorvan"));
    EXPECT_FALSE(UpdateManager::create(std::make_shared<EmptySource>(),
                                       temp.path() / "elsewhere" / "game" / "Zorvan"));
    // Creation does not ask the source for anything useful: with an empty source it succeeds, and
    // only the check comes back without an answer.
    auto probe = UpdateManager::create(std::make_shared<EmptySource>(), game / "Zorvan");
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->check_for_updates());
}

TEST_F(Manager, ChecksTheFeed) {
    auto m = manager();
    // The result has two levels: the outer one says whether the feed answered, the inner one
    // whether it offers an update.
    source->feed_value.reset();
    EXPECT_FALSE(m.check_for_updates());
    source->feed_value = Feed{};
    auto none = m.check_for_updates();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    source->feed_value = Feed{update().target, update().target};
    // Below the installed 1.4.0, so it must not be picked although it is listed last.
    source->feed_value->at(1).version = "1.3.0";
    auto found = m.check_for_updates();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->target.version, "1.5.0");
    // Three checks made three feed calls, so no answer is cached.
    EXPECT_EQ(source->feed_calls, 3);
}

// The update check plans the route; a route the download step cannot trust is refused before any
// delta is fetched, and the full package comes in the same call.
TEST_F(Manager, RefusesDeltaRoutesItCannotTrustAndFetchesThePackage) {
    // The file name carries both ends of the step: delta("1.4.0", "1.4.5", 3) is named
    // ZorvanTest-1.4.5-delta_1.4.0.nupkg.
    auto delta = [](std::string base, std::string version, std::uint64_t size) {
        Asset a;
        a.package_id = "ZorvanTest";
        a.version = version;
        a.type = "delta";
        a.file_name = "ZorvanTest-" + version + "-delta_" + base + ".nupkg";
        a.size = size;
        return a;
    };
    const Asset full = update().target;
    Asset middle = full;
    middle.version = "1.4.5";
    middle.file_name = "ZorvanTest-1.4.5-full.nupkg";
    // The two deltas cost 3 + 3 = 6 bytes against 13 for the full package, so the route through
    // 1.4.5 is worth taking. The full package of 1.4.5 is listed too, and it becomes the result of
    // the first step.
    source->feed_value = Feed{full, delta("1.4.0", "1.4.5", 3), middle, delta("1.4.5", "1.5.0", 3)};
    auto found = manager().check_for_updates();
    ASSERT_TRUE(found && *found);
    ASSERT_EQ((*found)->route.size(), 2u);
    EXPECT_EQ((*found)->route[0].result.file_name, middle.file_name);
    EXPECT_EQ((*found)->route[1].result.file_name, full.file_name);

    struct Case {
        const char* name;
        std::vector<DeltaStep> route;
        const char* reason;
    };
    // Versions and sizes still chain correctly; only the file name repeats that of the first step.
    Asset renamed = delta("1.4.5", "1.5.0", 3);
    renamed.file_name = delta("1.4.0", "1.4.5", 3).file_name;
    // The size cases sit on the edges: 7 + 6 = 13 equals the full package and is not smaller, and
    // UINT64_MAX + 2 would wrap to 1 and look tiny if simply added. The overlong route repeats one
    // step, so its names collide too, yet the reason expected is its length.
    const std::vector<Case> cases = {
        {"two steps with one file", {{delta("1.4.0", "1.4.5", 3), middle}, {renamed, full}}, "share a name"},
        {"a delta named as the package",
         {{[&] {
               Asset a = delta("1.4.0", "1.5.0", 3);
               a.file_name = full.file_name;
               return a;
           }(),
           full}},
         "share a name"},
        {"a route to another package", {{delta("1.4.0", "1.4.5", 3), middle}}, "do not end at the update"},
        {"a route as large as the package",
         {{delta("1.4.0", "1.4.5", 7), middle}, {delta("1.4.5", "1.5.0", 6), full}},
         "together are not smaller"},
        {"a route whose sizes overflow",
         {{delta("1.4.0", "1.4.5", UINT64_MAX), middle}, {delta("1.4.5", "1.5.0", 2), full}},
         "together are not smaller"},
        {"a route longer than the bound",
         std::vector<DeltaStep>(MAX_DELTA_STEPS + 1, DeltaStep{delta("1.4.0", "1.5.0", 1), full}),
         "more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the package fetched for the previous case would be found under its final
        // name, and no download would be made.
        fs::remove_all(root / "packages");
        source->download_calls = 0;
        UpdateInfo chosen = update();
        chosen.route = c.route;
        std::string refused;
        auto m = manager();
        // A refused route does not fail the call: the reason goes to the string and the full
        // package is fetched instead.
        ASSERT_TRUE(m.download_update(chosen, nullptr, &refused));
        EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
        // One call, for the partial file of the full package, proves that no delta was requested
        // first.
        EXPECT_EQ(source->download_calls, 1);
        EXPECT_EQ(source->download_path.filename(), "ZorvanTest-1.5.0-full.partial");
        EXPECT_EQ(read_file(root / "packages" / full.file_name), PACKAGE_BYTES);
    }
}

TEST_F(Manager, OffersALowerReleaseOnlyWhenDowngradesAreAllowed) {
    Asset older = update().target;
    older.version = "1.3.0";
    source->feed_value = Feed{older};
    // The dereference yields the inner level: the feed answered, but 1.3.0 is below the installed
    // 1.4.0 and is not offered.
    EXPECT_FALSE(*manager().check_for_updates());
    auto downgrade = manager(ManagerOptions{.allow_downgrade = true}).check_for_updates();
    ASSERT_TRUE(downgrade && *downgrade);
    EXPECT_EQ((*downgrade)->target.version, "1.3.0");
}

TEST_F(Manager, DownloadsThroughThePartialFileAndRenamesIt) {
    auto m = manager();
    ASSERT_FALSE(fs::exists(root / "packages"));
    int percent = -1;
    ProgressFn progress = [&](int value) { percent = value; };
    auto result = m.download_update(update(), &progress);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(source->download_calls, 1);
    EXPECT_EQ(source->download_path, root / "packages" / "ZorvanTest-1.5.0-full.partial");
    // The callback must reach the source as the very pointer given, not wrapped in another
    // function.
    EXPECT_EQ(source->progress_seen, &progress);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(read_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg"), PACKAGE_BYTES);
    EXPECT_FALSE(fs::exists(root / "packages" / "ZorvanTest-1.5.0-full.partial"));
}

TEST_F(Manager, ChecksumIgnoresLetterCase) {
    std::string upper = package_sha256;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto result = manager().download_update(update(upper));
    EXPECT_TRUE(result) << result.error().detail;
}

TEST_F(Manager, ReusesAnythingUnderTheFinalNameWithoutACall) {
    // The content is wrong in length and hash, so success shows that being there under the final
    // name is enough.
    write_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg", "not even the right bytes");
    EXPECT_TRUE(manager().download_update(update()));
    fs::remove(root / "packages" / "ZorvanTest-1.5.0-full.nupkg");
    // Even a folder of that name counts as present.
    fs::create_directory(root / "packages" / "ZorvanTest-1.5.0-full.nupkg");
    EXPECT_TRUE(manager().download_update(update()));
    EXPECT_EQ(source->download_calls, 0);
}

TEST_F(Manager, ReportsTheThreeFailureKinds) {
    using Kind = DownloadStepFailure::Kind;
    // The hash is right and only the size is off, 14 against 13 bytes.
    auto size = manager().download_update(update("", 14));
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind, Kind::size_mismatch);
    // Here the size is right, so the hash is all that can fail.
    auto checksum = manager().download_update(update(std::string(64, '0')));
    ASSERT_FALSE(checksum);
    EXPECT_EQ(checksum.error().kind, Kind::checksum_mismatch);
    // Nothing is deleted and nothing lands under the final name.
    EXPECT_TRUE(fs::exists(root / "packages" / "ZorvanTest-1.5.0-full.partial"));
    EXPECT_FALSE(fs::exists(root / "packages" / "ZorvanTest-1.5.0-full.nupkg"));

    source->failure =
        DownloadFailure{DownloadFailure::Kind::io, std::make_error_code(std::errc::no_space_on_device), ""};
    // A system error and a plain message from the source both end as `other`; the message must
    // survive in the detail.
    auto io = manager().download_update(update());
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, Kind::other);
    source->failure = DownloadFailure{DownloadFailure::Kind::general, {}, "Update interrupted."};
    auto general = manager().download_update(update());
    ASSERT_FALSE(general);
    EXPECT_EQ(general.error().kind, Kind::other);
    EXPECT_NE(general.error().detail.find("Update interrupted."), std::string::npos);

    // A name that leads out of the packages folder is refused before the source is asked, hence
    // the unchanged call count.
    UpdateInfo escaping = update();
    escaping.target.file_name = "../outside.nupkg";
    int calls = source->download_calls;
    auto refused = manager().download_update(escaping);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::other);
    EXPECT_EQ(source->download_calls, calls);
}

TEST_F(Manager, FailedRenameIsAnOtherFailure) {
    // Something appears under the final name while the download runs, so the rename cannot replace it.
    class RacingSource : public FakeSource {
    public:
        DownloadResult download(const Asset& a, const fs::path& p, const ProgressFn* f) override {
            // Writing a file below the final name turns that name into a folder that is not empty,
            // which a rename cannot replace. The base class then writes the right bytes, so size
            // and checksum pass and the rename is the step left to fail.
            write_file(p.parent_path() / "ZorvanTest-1.5.0-full.nupkg" / "inside", "x");
            return FakeSource::download(a, p, f);
        }
    };
    source = std::make_shared<RacingSource>();
    auto result = manager().download_update(update());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DownloadStepFailure::Kind::other);
}

TEST_F(Manager, TheUpdaterStartHasTheFixedProperties) {
    write_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg", PACKAGE_BYTES);
    ApplyRequest request;
    request.wait_pid = 932;
    auto start = updater_process_start(manager().installation(), update().target, request);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->program, root / "updater");
    EXPECT_EQ(start->working_directory, root);
    EXPECT_TRUE(start->own_session);
    EXPECT_EQ(platform::windows_creation_flags(*start), 0x8000400u);
    const std::string package = (root / "packages" / "ZorvanTest-1.5.0-full.nupkg").string();
    EXPECT_EQ(start->arguments, (std::vector<std::string>{"apply", "--package", package, "--waitPid", "932",
                                                          "--silent", "--root", root.string(), "--packageDir",
                                                          (root / "packages").string()}));
    // Only the paths are quoted, as they contain the space of the root's name; the plain words and
    // the process id are not.
    EXPECT_EQ(start->windows_command_line, "\"" + (root / "updater").string() + "\" apply --package \"" +
                                               package + "\" --waitPid 932 --silent --root \"" +
                                               root.string() + "\" --packageDir \"" +
                                               (root / "packages").string() + "\"");
}

TEST_F(Manager, ApplyFailsWithoutStartingAnythingWhenThePackageIsMissing) {
    test::Descendants descendants;
    ASSERT_TRUE(descendants.adopting());
    // If it were started, this script would leave a file beside itself, which gives a second sign
    // besides the child count.
    write_file(root / "updater", "#!/bin/sh\ntouch \"$(dirname \"$0\")/updater-ran\"\n", true);
    auto result = manager().apply(update().target, ApplyRequest{});
    EXPECT_FALSE(result);
    ApplyRequest nul_request;
    // The length is given because a plain literal would end at the NUL. An argument with a NUL
    // inside cannot be passed on whole, so the request has to be refused.
    nul_request.restart_arguments = {std::string("a\0b", 3)};
    // The package now exists, so the second refusal comes from the argument and not from a missing
    // file.
    write_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg", PACKAGE_BYTES);
    EXPECT_FALSE(manager().apply(update().target, nul_request));
    // A started updater would have come back to us, running or ended.
    ASSERT_TRUE(descendants.wait_for_all(std::chrono::seconds(60)));
    EXPECT_EQ(descendants.ended(), 0);
    EXPECT_FALSE(fs::exists(root / "updater-ran"));
}

TEST_F(Manager, ApplyStartsTheUpdaterDetachedInTheRoot) {
    write_file(root / "packages" / "ZorvanTest-1.5.0-full.nupkg", PACKAGE_BYTES);
    // Records its folder, its session and its arguments, then lingers until the test lets it go: a
    // launcher that waited for it would not return from apply before the updater's own limit.
    write_file(root / "updater",
               "#!/bin/sh\n"
               "out=\"$(dirname \"$0\")/updater-ran\"\n"
               "{ pwd; awk '{print $6}' /proc/$$/stat; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
               "\"$out.tmp\"\n"
               "mv \"$out.tmp\" \"$out\"\n"
               "i=0; while [ ! -e \"$out.go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
               "[ -e \"$out.go\" ] && echo released > \"$out.end\" || echo 'never released' > \"$out.end\"\n",
               true);
    ApplyRequest request;
    request.wait_pid = platform::current_process_id();
    auto result = manager().apply(update().target, request);
    ASSERT_TRUE(result) << result.error();
    // The script looks for this file up to 1200 times, 0.05 s apart, so for about a minute. Had
    // apply waited for it to end, the file would come too late and the script would record that it
    // was never released.
    write_file(root / "updater-ran.go", "");
    ASSERT_TRUE(test::wait_for_file(root / "updater-ran.end", std::chrono::seconds(90)));
    EXPECT_EQ(read_file(root / "updater-ran.end"), "released\n") << "apply waited for the updater";
    const std::string package = (root / "packages" / "ZorvanTest-1.5.0-full.nupkg").string();
    const std::string expected = root.string() + "\n" + "SESSION\n" + "apply\n--package\n" + package +
                                 "\n--waitPid\n" + std::to_string(getpid()) + "\n--silent\n--root\n" +
                                 root.string() + "\n--packageDir\n" + (root / "packages").string() + "\n";
    // Complete by now: the script renames its output into place before it starts to wait, and the
    // end file comes after that.
    std::string ran = read_file(root / "updater-ran");
    // The second line is the updater's session id: a new one, not ours.
    std::size_t first = ran.find('\n');
    std::size_t second = ran.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << ran;
    std::string session = ran.substr(first + 1, second - first - 1);
    EXPECT_NE(session, std::to_string(getsid(0)));
    // The session id differs on each run, so a fixed word replaces it before comparing. With
    // "/tmp/r\n4711\napply", first is 6 and second is 11: the id is the 4 characters from 7, and
    // the rest starts at the newline after it.
    EXPECT_EQ(ran.substr(0, first + 1) + "SESSION" + ran.substr(second), expected);
}

}  // namespace
}  // namespace zorvan::framework
