// The whole attempt in temporary installations against in-process HTTPS servers: every ending,
// the messages sent, the requests made, and the installation left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <unistd.h>

#include "platform/platform.hpp"
#include "test_support.hpp"
#include "update/manifest.hpp"
#include "update/pipeline.hpp"
#include "update_test_helpers.hpp"

namespace zorvan::update {
namespace {

namespace fs = std::filesystem;

// Messages are compared as the text that testing::drain gives: a kind, a colon, then the wording.
// The ellipsis is the single character U+2026, so three full stops would not match. The version is
// part of this text, which is why the update tests offer 1.4.0.
const std::string PREPARING = "status:Preparing Zorvan 1.4.0\u2026";
const std::string VERIFYING_UPDATE = "status:Verifying update\u2026";
const std::string VERIFYING_FILES = "status:Verifying game files\u2026";
const std::string APPLYING = "status:Applying update\u2026";
// These paths are compared as whole ordered lists against the server's log, so a test also fails
// when a request is repeated, added or sent in another order.
const std::string VERSION = "/v1/version";
const std::string MANIFEST = "/updates/windows/1.4.0.json";
const std::string SIGNATURE = "/updates/windows/1.4.0.json.sig";
const std::string PACKAGE = "/updates/windows/ZorvanTest-1.4.0-full.nupkg";

// Everything of the installation but the packages folder.
std::string installation_hash(const test::TestInstallation& inst) {
    std::string all = test::hash_tree(inst.game);
    // The name is added even when there is no regular file behind it, so the hash also changes
    // when a file disappears: without the marker, ".portable" is followed directly by "updater"
    // instead of by a digest.
    for (const char* name : {".portable", "updater"}) {
        fs::path file = inst.root / name;
        all += name;
        if (fs::is_regular_file(file)) all += test::sha256_file_hex(file);
    }
    return all;
}

// The outcome of one attempt together with the messages it sent, in the order they were received.
struct Attempt {
    PipelineResult result;
    std::vector<std::string> messages;

    // Empty on success, so it can be streamed into an assertion whatever the outcome; error() must
    // not be called on a result that holds a value.
    std::string reason() const { return result ? std::string() : result.error().reason; }
};

class PipelineTest : public ::testing::Test {
public:
    // The started game and updater are separate processes that report through these log files, so
    // the variables have to be set before an attempt launches anything. The last argument 1
    // overwrites values left by an earlier test, whose temporary folder was a different one.
    void SetUp() override {
        game_log_ = dir_.path() / "game.log";
        updater_log_ = dir_.path() / "updater.log";
        setenv("ZORVAN_GAME_LOG", game_log_.c_str(), 1);
        setenv("ZORVAN_UPDATER_LOG", updater_log_.c_str(), 1);
    }

    // Replaces both inst_ and context_, so a test that alters the context or the installation must
    // do so after this call. It can be called again within one test once the previous root is
    // removed, as the failure note test does.
    void install(std::string version = "1.3.0") {
        test::InstallationOptions options;
        options.version = std::move(version);
        inst_ = test::make_installation(dir_.path(), options);
        context_ = testing::context_for(inst_, server_.origin());
    }

    // Runs the pipeline on the calling thread and drains the channel only after it has returned.
    // The sender is moved into the pipeline, so no sending end is kept here.
    Attempt run() {
        auto [sender, receiver] = platform::make_channel<WorkerMessage>();
        Attempt attempt;
        attempt.result = run_update_pipeline(context_, std::move(sender));
        attempt.messages = testing::drain(receiver);
        return attempt;
    }

    // Runs an attempt that must fail with `sentence` and leave the installation as it was.
    Attempt expect_failure(Sentence sentence) {
        // Taken after the test has made its own changes, so a deliberately broken installation
        // counts as the state to preserve. The packages folder is outside this hash; tests that
        // care about it call packages_folder().
        std::string before = installation_hash(inst_);
        Attempt attempt = run();
        EXPECT_FALSE(attempt.result.has_value()) << "succeeded";
        // The expectation above does not stop the function, so reading the error needs its own
        // guard for an attempt that unexpectedly succeeded.
        if (!attempt.result) {
            EXPECT_EQ(attempt.result.error().sentence, sentence) << attempt.reason();
        }
        EXPECT_EQ(installation_hash(inst_), before);
        // This holds only if no earlier attempt in the same test handed over to the updater,
        // because the log is not cleared between attempts.
        EXPECT_FALSE(fs::exists(updater_log_)) << "updater started";
        return attempt;
    }

    // Signs exactly the text it is given, so an altered manifest is rejected for its contents and
    // not for its signature. The package is not served here: a test adds it itself, or leaves it
    // out to get the 404 of package_404.
    void publish_signed(const std::string& manifest) {
        server_.serve(MANIFEST, manifest);
        server_.serve(SIGNATURE, test::sign_release(manifest));
    }

    std::vector<std::string> packages_folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(inst_.packages)) names.push_back(entry.path().filename());
        // directory_iterator returns entries in no defined order, so the names are sorted to make
        // comparisons with a fixed list repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first and therefore destroyed last: the server has stopped and a held lock is
    // released before the temporary folder goes away.
    test::TempDir dir_;
    // Keeps a lock taken by a case's setup function alive during the attempt; it is empty in the
    // other tests.
    std::optional<platform::ExclusiveLock> held_;
    test::TestServer server_;
    test::TestInstallation inst_;
    LauncherContext context_;
    fs::path game_log_;
    fs::path updater_log_;
};

// ---- installed equal to server ------------------------------------------------------------------

TEST_F(PipelineTest, EqualVersionStartsTheGameInItsFolderAndSendsNothing) {
    install("1.4.0");
    server_.serve_version("1.4.0");
    Attempt attempt = run();
    ASSERT_TRUE(attempt.result.has_value()) << attempt.reason();
    EXPECT_TRUE(attempt.messages.empty());
    EXPECT_EQ(server_.request_paths(), std::vector<std::string>{VERSION});
    // The game runs as its own process and may write its log after run() has returned, hence the
    // wait. The log then proves three things: the installed version, the game folder as working
    // directory, and no arguments.
    ASSERT_TRUE(test::wait_for_file(game_log_, std::chrono::seconds(20)));
    EXPECT_EQ(test::read_file(game_log_), "version=1.4.0\ncwd=" + inst_.game.string() + "\nargs=0\n");
}

TEST_F(PipelineTest, GameThatCannotStartIsExtract) {
    install("1.4.0");
    server_.serve_version("1.4.0");
    // All three execute bits go, because which of them applies depends on whether the user is the
    // owner, in the group or neither.
    fs::permissions(inst_.game / "ZorvanGame.exe", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    // If this user may still execute the file, the start would not fail and the test would prove
    // nothing, so it is skipped.
    if (access((inst_.game / "ZorvanGame.exe").c_str(), X_OK) == 0) GTEST_SKIP() << "running with permissions that ignore modes";
    expect_failure(EXTRACT);
}

// ---- failures before any update work --------------------------------------------------------------

struct EarlyCase {
    // Also becomes the suffix of the test name, so GoogleTest needs it to be unique in the table
    // and made of letters, digits and underscores.
    const char* name;
    // Runs after version 1.4.0 has been installed and offered, a state that would simply start the
    // game. A case therefore changes only the one thing that has to make the attempt fail.
    std::function<void(PipelineTest&, test::TestServer&, test::TestInstallation&, LauncherContext&)> setup;
    Sentence sentence;
    // What server_ must have logged. An empty list for a local fault shows that the installation
    // is checked before the first request.
    std::vector<std::string> requests;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class EarlyFailures : public PipelineTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyFailures, EndWithTheirSentence) {
    const auto& c = GetParam();
    install("1.4.0");
    server_.serve_version("1.4.0");
    // Must follow serve_version: several cases register another answer for the same path and rely
    // on the later one being used.
    c.setup(*this, server_, inst_, context_);
    Attempt attempt = expect_failure(c.sentence);
    // These failures come before the first status message, so even PREPARING would be wrong here.
    EXPECT_TRUE(attempt.messages.empty());
    EXPECT_EQ(server_.request_paths(), c.requests);
    EXPECT_FALSE(fs::exists(game_log_));
}

using S = test::TestServer;
using I = test::TestInstallation;
using C = LauncherContext;

// Sends the body as given, which lets a case offer a malformed document, or a valid one under an
// error status. In the 404 and 503 cases the body is well formed, so the status alone has to cause
// the failure.
void version_body(S& server, std::string body, int status = 200) { server.serve("/v1/version", std::move(body), status); }

// Lives outside the setup function because that returns before the attempt starts; a local server
// would already be gone, and the case would turn into a refused connection.
std::unique_ptr<S> untrusted_server;

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyFailures,
    ::testing::Values(
        // REACH
        EarlyCase{"refused_connection",
                  [](PipelineTest&, S&, I&, C& c) {
                      c.api_origin = "https://127.0.0.1:" + std::to_string(test::unused_port());
                  },
                  REACH, {}},
        EarlyCase{"untrusted_certificate",
                  [](PipelineTest&, S&, I&, C& c) {
                      // The expected requests are those of server_, so the empty list of this case
                      // says only that nothing went to the regular server.
                      untrusted_server = std::make_unique<S>(false);
                      untrusted_server->serve_version("1.4.0");
                      c.api_origin = untrusted_server->origin();
                  },
                  REACH, {}},
        EarlyCase{"status_404", [](PipelineTest&, S& s, I&, C&) { version_body(s, "{\"version\":\"1.4.0\"}", 404); },
                  REACH, {VERSION}},
        EarlyCase{"status_503", [](PipelineTest&, S& s, I&, C&) { version_body(s, "{\"version\":\"1.4.0\"}", 503); },
                  REACH, {VERSION}},
        EarlyCase{"redirect_with_empty_body",
                  [](PipelineTest&, S& s, I&, C&) {
                      // The target offers the installed version, so a client that followed the
                      // redirect would succeed, and /v2/version would show up in the log. The case
                      // demands neither.
                      s.on_get("/v1/version", [](const httplib::Request&, httplib::Response& r) {
                          r.status = 301;
                          r.set_header("Location", "/v2/version");
                      });
                      s.serve("/v2/version", "{\"version\":\"1.4.0\"}");
                  },
                  REACH, {VERSION}},
        EarlyCase{"silent_for_ten_seconds",
                  [](PipelineTest&, S& s, I&, C&) {
                      s.on_get("/v1/version", [&s](const httplib::Request&, httplib::Response& r) {
                          // The answer after the pause is valid and equals the installed version,
                          // so without a time limit shorter than 15 seconds the attempt would
                          // succeed instead of ending with REACH.
                          s.pause(std::chrono::seconds(15));
                          r.set_content("{\"version\":\"1.4.0\"}", "application/json");
                      });
                  },
                  REACH, {VERSION}},
        EarlyCase{"document_two_part_version", [](PipelineTest&, S& s, I&, C&) { version_body(s, "{\"version\":\"1.4\"}"); },
                  REACH, {VERSION}},
        EarlyCase{"document_array", [](PipelineTest&, S& s, I&, C&) { version_body(s, "[\"1.4.0\"]"); }, REACH, {VERSION}},
        EarlyCase{"document_4096_bytes_ok_but_older",
                  [](PipelineTest&, S& s, I&, C&) {
                      // The JSON is 19 bytes long, so 4077 spaces fill it up to exactly 4096.
                      // Ending with OLDER proves that the document was accepted and its 1.3.9
                      // compared with the installed 1.4.0.
                      std::string body = "{\"version\":\"1.3.9\"}";
                      version_body(s, body + std::string(4096 - body.size(), ' '));
                  },
                  OLDER, {VERSION}},
        // VERIFY
        EarlyCase{"document_4097_bytes",
                  [](PipelineTest&, S& s, I&, C&) {
                      // One byte more than the case above, with 4078 spaces. The version equals
                      // the installed one, so only the size can make this fail, and it does so
                      // with VERIFY and not REACH.
                      std::string body = "{\"version\":\"1.4.0\"}";
                      version_body(s, body + std::string(4097 - body.size(), ' '));
                  },
                  VERIFY, {VERSION}},
        // OLDER
        EarlyCase{"server_older", [](PipelineTest&, S& s, I&, C&) { s.serve_version("1.3.9"); }, OLDER, {VERSION}},
        EarlyCase{"installed_newer_by_build",
                  [](PipelineTest&, S&, I& i, C&) {
                      // The installed 1.4.0+7 must count as newer than the 1.4.0 on offer, so the
                      // build part takes part in the comparison, although Semantic Versioning
                      // ignores it for precedence.
                      test::write_file(i.game / "install.json", test::install_record("ZorvanTest", "1.4.0+7"));
                  },
                  OLDER, {VERSION}},
        // EXTRACT
        EarlyCase{"marker_missing", [](PipelineTest&, S&, I& i, C&) { fs::remove(i.root / ".portable"); }, EXTRACT, {}},
        EarlyCase{"marker_is_a_folder",
                  [](PipelineTest&, S&, I& i, C&) {
                      fs::remove(i.root / ".portable");
                      // Something with the right name is not enough: the marker has to be a file.
                      fs::create_directory(i.root / ".portable");
                  },
                  EXTRACT, {}},
        EarlyCase{"marker_dangling_link",
                  [](PipelineTest&, S&, I& i, C&) {
                      fs::remove(i.root / ".portable");
                      // The directory entry exists but its target does not, so a check that does
                      // not follow the link would wrongly find the marker.
                      fs::create_symlink(i.root / "nowhere", i.root / ".portable");
                  },
                  EXTRACT, {}},
        EarlyCase{"game_missing", [](PipelineTest&, S&, I& i, C&) { fs::remove(i.game / "ZorvanGame.exe"); }, EXTRACT, {}},
        EarlyCase{"game_is_a_folder",
                  [](PipelineTest&, S&, I& i, C&) {
                      fs::remove(i.game / "ZorvanGame.exe");
                      fs::create_directory(i.game / "ZorvanGame.exe");
                  },
                  EXTRACT, {}},
        EarlyCase{"launcher_in_a_root_folder", [](PipelineTest&, S&, I&, C& c) { c.executable_path = "/Zorvan"; },
                  EXTRACT, {}},
        EarlyCase{"record_missing", [](PipelineTest&, S&, I& i, C&) { fs::remove(i.game / "install.json"); }, EXTRACT, {}},
        EarlyCase{"game_folder_not_named_game",
                  [](PipelineTest&, S&, I& i, C& c) {
                      fs::rename(i.game, i.root / "other");
                      // The setup works on the fixture's own inst_, so the new path must be
                      // stored: expect_failure hashes inst_.game afterwards. The folder is still
                      // complete, which leaves its name as the only fault.
                      i.game = i.root / "other";
                      c.executable_path = i.game / "Zorvan";
                  },
                  EXTRACT, {}},
        EarlyCase{"id_in_another_case",
                  [](PipelineTest&, S&, I& i, C&) {
                      // Only the case of the letters differs, so the application id has to be
                      // compared exactly.
                      test::write_file(i.game / "install.json", test::install_record("zorvantest", "1.4.0"));
                  },
                  EXTRACT, {}},
        EarlyCase{"id_longer",
                  [](PipelineTest&, S&, I& i, C&) {
                      // The expected id is a prefix of this one, so a comparison that stopped at
                      // its end would accept the wrong application.
                      test::write_file(i.game / "install.json", test::install_record("ZorvanTest2", "1.4.0"));
                  },
                  EXTRACT, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the update path --------------------------------------------------------------------------

struct UpdateCase {
    const char* name;
    // Gets the release published for 1.4.0 and changes what the server offers.
    std::function<void(PipelineTest&, S&, const test::Release&)> setup;
    Sentence sentence;
    std::vector<std::string> requests;
    // The last entry shows the stage the attempt had reached when it failed.
    std::vector<std::string> messages;  // without progress lines
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailures : public PipelineTest, public ::testing::WithParamInterface<UpdateCase> {};

// Replaces the first occurrence of `from` in the release's manifest and returns the text; the
// signature is made later by publish_signed. The search is case-sensitive, which lets callers tell
// the top-level "version" from the "Version" of the feed.
std::string signed_manifest_with(const test::Release& r, const std::string& from, const std::string& to) {
    std::string m = r.manifest;
    auto at = m.find(from);
    // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value. If
    // the text is not found, the test is marked as failed and the unchanged manifest is returned.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) m.replace(at, from.size(), to);
    return m;
}

TEST_P(UpdateFailures, EndWithTheirSentence) {
    const auto& c = GetParam();
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    // The release has been built but not published, so whatever the setup leaves unserved is
    // absent from the server.
    c.setup(*this, server_, release);
    Attempt attempt = expect_failure(c.sentence);
    std::vector<std::string> statuses;
    // The number of progress messages depends on how the download arrives, so they are dropped and
    // only the fixed sequence of stages is compared.
    for (const auto& m : attempt.messages)
        if (!m.starts_with("progress:")) statuses.push_back(m);
    EXPECT_EQ(statuses, c.messages);
    EXPECT_EQ(server_.request_paths(), c.requests);
}


INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailures,
    ::testing::Values(
        UpdateCase{"manifest_missing", [](PipelineTest&, S&, const test::Release&) {}, NOT_YET, {VERSION, MANIFEST},
                   {PREPARING}},
        // Signed and whole, but it would install 1.3.5: handing it over would loop for ever.
        UpdateCase{"package_record_of_another_version",
                   [](PipelineTest&, S& s, const test::Release&) {
                       auto files = test::default_game_files("1.4.0");
                       // The record is swapped before the release is built, so digest, file list
                       // and signature all agree with the package. Only reading the version inside
                       // the record can reveal the fault.
                       files["install.json"] = test::install_record("ZorvanTest", "1.3.5");
                       s.publish(test::make_release("1.4.0", files));
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING, VERIFYING_UPDATE, VERIFYING_FILES}},
        UpdateCase{"package_record_of_another_application",
                   [](PipelineTest&, S& s, const test::Release&) {
                       auto files = test::default_game_files("1.4.0");
                       files["install.json"] = test::install_record("SomeoneElse", "1.4.0");
                       s.publish(test::make_release("1.4.0", files));
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING, VERIFYING_UPDATE, VERIFYING_FILES}},
        // A path of the package no root of this depth could hold: refused before the download.
        UpdateCase{"package_deeper_than_the_root_can_hold",
                   [](PipelineTest&, S& s, const test::Release&) {
                       auto files = test::default_game_files("1.4.0");
                       // Each round adds 251 characters, a slash and a 250-character name, which
                       // stays below the usual limit of 255 for one name. With a path limit of
                       // 4096, for example, the loop would stop after 17 rounds at 4 + 17 × 251 =
                       // 4271, so the total length is the only thing that is too long.
                       std::string deep = "data";
                       while (deep.size() < platform::path_length_limit()) deep += "/" + std::string(250, 'd');
                       files[deep + "/level.txt"] = "deep";
                       s.publish(test::make_release("1.4.0", files));
                   },
                   EXTRACT, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        // Another launcher's attempt is downloading into the packages folder.
        UpdateCase{"packages_folder_owned_by_another_attempt",
                   [](PipelineTest& p, S& s, const test::Release& r) {
                       // The release is complete and valid, so the lock is the only obstacle. The
                       // attempt has to notice it after checking the manifest but before
                       // requesting the package.
                       s.publish(r);
                       auto lock = platform::lock_exclusive(p.inst_.packages);
                       ASSERT_TRUE(lock);
                       // Moved into the fixture because a lock left in the local variable would be
                       // released when this function returns, before the attempt begins.
                       p.held_ = std::move(*lock);
                   },
                   INTERRUPTED, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"signature_missing",
                   [](PipelineTest&, S& s, const test::Release& r) { s.serve(MANIFEST, r.manifest); }, NOT_YET,
                   {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"signature_65_bytes",
                   [](PipelineTest&, S& s, const test::Release& r) {
                       s.serve(MANIFEST, r.manifest);
                       // One byte too many counts as a file that is not properly available yet
                       // (NOT_YET), whereas the 63-byte signature below is treated as a wrong one
                       // (VERIFY).
                       s.serve(SIGNATURE, r.signature + "x");
                   },
                   NOT_YET, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"manifest_over_limit",
                   [](PipelineTest&, S& s, const test::Release& r) {
                       std::string m = r.manifest;
                       // Pads the manifest to 2 MiB plus one byte (2 × 1,048,576 + 1). The padded
                       // text is signed too, so only its size is wrong, and the signature must not
                       // even be requested.
                       m.append(2097153 - m.size(), ' ');
                       s.serve(MANIFEST, m);
                       s.serve(SIGNATURE, test::sign_release(m));
                   },
                   NOT_YET, {VERSION, MANIFEST}, {PREPARING}},
        UpdateCase{"manifest_names_another_version",
                   [](PipelineTest& t, S&, const test::Release& r) {
                       t.publish_signed(signed_manifest_with(r, "\"version\": \"1.4.0\"", "\"version\": \"1.4.1\""));
                   },
                   NOT_YET, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"feed_newest_is_1_4_1",
                   [](PipelineTest& t, S&, const test::Release& r) {
                       t.publish_signed(signed_manifest_with(r, "\"Version\": \"1.4.0\"", "\"Version\": \"1.4.1\""));
                   },
                   NOT_YET, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"feed_empty",
                   [](PipelineTest& t, S&, const test::Release&) {
                       // Correctly signed and naming the right version, but the feed lists no
                       // package at all. That ends with NOT_YET, not as a verification failure.
                       t.publish_signed("{\"version\": \"1.4.0\", \"feed\": {}, \"files\": {\"a\": \"b\"}}");
                   },
                   NOT_YET, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"signature_63_bytes",
                   [](PipelineTest&, S& s, const test::Release& r) {
                       s.serve(MANIFEST, r.manifest);
                       s.serve(SIGNATURE, r.signature.substr(0, 63));
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"signature_bad",
                   [](PipelineTest&, S& s, const test::Release& r) {
                       std::string sig = r.signature;
                       // Flipping one bit is certain to change the byte and leaves the length
                       // alone, so this reaches the signature check itself and not a size check.
                       sig[5] = static_cast<char>(sig[5] ^ 1);
                       s.serve(MANIFEST, r.manifest);
                       s.serve(SIGNATURE, sig);
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"manifest_rule_broken",
                   [](PipelineTest& t, S&, const test::Release& r) {
                       // A valid signature does not excuse wrong contents. A foreign package id
                       // ends with VERIFY, while a version that does not match ends with NOT_YET
                       // in the cases above.
                       t.publish_signed(signed_manifest_with(r, "\"PackageId\": \"ZorvanTest\"", "\"PackageId\": \"Other\""));
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE}, {PREPARING}},
        UpdateCase{"package_404",
                   [](PipelineTest& t, S&, const test::Release& r) { t.publish_signed(r.manifest); }, INTERRUPTED,
                   {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING}},
        UpdateCase{"package_one_byte_changed",
                   [](PipelineTest& t, S& s, const test::Release& r) {
                       t.publish_signed(r.manifest);
                       std::string p = r.package;
                       // The size stays right, so the download completes and the fault shows only
                       // after VERIFYING_UPDATE, when the contents are checked.
                       p[p.size() / 2] = static_cast<char>(p[p.size() / 2] ^ 0x40);
                       s.serve(PACKAGE, p);
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING, VERIFYING_UPDATE}},
        UpdateCase{"package_one_byte_long",
                   [](PipelineTest& t, S& s, const test::Release& r) {
                       t.publish_signed(r.manifest);
                       // An excess byte is noticed while the package is still being received: the
                       // attempt ends as INTERRUPTED and VERIFYING_UPDATE is never sent.
                       s.serve(PACKAGE, r.package + "x");
                   },
                   INTERRUPTED, {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING}},
        UpdateCase{"package_files_differ_from_the_list",
                   [](PipelineTest& t, S& s, const test::Release&) {
                       // A correctly signed release whose package lacks a listed file.
                       auto files = test::default_game_files("1.4.0");
                       // Built before the extra entry is added below, so the package lacks that
                       // file. The manifest is then made from these same package bytes, which lets
                       // the download check pass and leaves the comparison with the file list to
                       // fail.
                       test::Release other = test::make_release("1.4.0", files);
                       files["data/extra.txt"] = "listed but not packed\n";
                       std::string manifest = test::manifest_json("1.4.0", other.file_name, other.package, files);
                       t.publish_signed(manifest);
                       s.serve(PACKAGE, other.package);
                   },
                   VERIFY, {VERSION, MANIFEST, SIGNATURE, PACKAGE}, {PREPARING, VERIFYING_UPDATE, VERIFYING_FILES}}),
    [](const auto& info) { return std::string(info.param.name); });

// The updater could not apply and restarted this launcher: one sentence, no request, no hand-over;
// the note is used up, so "Try again" tries again.
TEST_F(PipelineTest, FailureNoteOfTheUpdaterIsShownOnceWithoutAnyRequest) {
    struct NoteCase {
        const char* kind;
        Sentence sentence;
    };
    for (const NoteCase& c : {NoteCase{"other", EXTRACT}, NoteCase{"out-of-space", INTERRUPTED}}) {
        SCOPED_TRACE(c.kind);
        install("1.4.0");
        server_.serve_version("1.4.0");
        // The first line of the note selects the sentence: "other" gives EXTRACT, "out-of-space"
        // gives INTERRUPTED. The versions are equal, so without the note the attempt would start
        // the game.
        test::write_file(inst_.packages / "update-failed", std::string(c.kind) + "\nZorvanTest-1.4.0-full.nupkg\n");
        // The server's log runs on through both rounds, so requests are counted relative to this
        // point. The second round starts at 1, because the retry of the first round asked for the
        // version once.
        const std::size_t requests = server_.request_paths().size();
        expect_failure(c.sentence);
        EXPECT_EQ(server_.request_paths().size(), requests);
        EXPECT_FALSE(fs::exists(inst_.packages / "update-failed"));
        Attempt again = run();
        EXPECT_TRUE(again.result.has_value()) << again.reason();
        ASSERT_TRUE(test::wait_for_file(game_log_, std::chrono::seconds(20)));
        // A log left behind would satisfy the wait of the next round at once, even if the game had
        // not started again. Waiting first also lets the game write its log before its folder is
        // removed.
        fs::remove(game_log_);
        fs::remove_all(inst_.root);
    }
}

TEST_F(PipelineTest, FullUpdateHandsTheVerifiedPackageToTheUpdater) {
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    std::string before = installation_hash(inst_);
    Attempt attempt = run();
    ASSERT_TRUE(attempt.result.has_value()) << attempt.reason();

    // The shortest valid sequence has six messages: PREPARING, progress at zero, progress at the
    // full size, and three closing statuses. The fatal check keeps the index n - 4 below in range;
    // further progress messages may lie in between.
    ASSERT_GE(attempt.messages.size(), 6u);
    EXPECT_EQ(attempt.messages.front(), PREPARING);
    EXPECT_EQ(attempt.messages[1], "progress:0/" + std::to_string(release.package.size()));
    std::size_t n = attempt.messages.size();
    EXPECT_EQ(attempt.messages[n - 4], "progress:" + std::to_string(release.package.size()) + "/" +
                                           std::to_string(release.package.size()));
    EXPECT_EQ(attempt.messages[n - 3], VERIFYING_UPDATE);
    EXPECT_EQ(attempt.messages[n - 2], VERIFYING_FILES);
    EXPECT_EQ(attempt.messages[n - 1], APPLYING);

    // The version is asked for a second time after the package has been checked, so a release
    // withdrawn or replaced during the download is not handed over.
    EXPECT_EQ(server_.request_paths(), (std::vector<std::string>{VERSION, MANIFEST, SIGNATURE, PACKAGE, VERSION}));
    auto log = server_.requests();
    // Requests over one kept connection share the client's port, whereas a new connection would
    // normally come from another one.
    for (const auto& request : log) EXPECT_EQ(request.remote_port, log[0].remote_port) << "connection not reused";

    // The installation itself is left to the updater.
    EXPECT_EQ(installation_hash(inst_), before);
    EXPECT_EQ(packages_folder(), std::vector<std::string>{release.file_name});
    EXPECT_EQ(test::read_file(inst_.packages / release.file_name), release.package);
    // The updater runs separately and logs its arguments one per line. The process it is told to
    // wait for is this test, since the pipeline runs inside it.
    ASSERT_TRUE(test::wait_for_file(updater_log_, std::chrono::seconds(20)));
    // The script may still be writing; wait for the last argument.
    std::string expected = "apply\n--package\n" + (inst_.packages / release.file_name).string() + "\n--waitPid\n" +
                           std::to_string(getpid()) + "\n--silent\n--root\n" + inst_.root.string() +
                           "\n--packageDir\n" + inst_.packages.string() + "\n";
    // Waits at most 200 × 20 ms, which is 4 seconds. The comparison is repeated afterwards so that
    // a mismatch is reported with both texts.
    for (int i = 0; i < 200 && test::read_file(updater_log_) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::read_file(updater_log_), expected);
    EXPECT_FALSE(fs::exists(game_log_));
}

TEST_F(PipelineTest, PackageDigestInCapitalsStillMatches) {
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    std::string digest = test::sha256_hex(release.package);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string manifest = release.manifest;
    // Upper and lower case have the same length, so nothing else in the manifest moves. If the
    // digest were not found, replace would throw and the test would fail. The changed text needs a
    // new signature, hence publish_signed.
    manifest.replace(manifest.find(digest), digest.size(), upper);
    publish_signed(manifest);
    server_.serve(PACKAGE, release.package);
    Attempt attempt = run();
    ASSERT_TRUE(attempt.result.has_value()) << attempt.reason();
}

TEST_F(PipelineTest, PreReleaseInstallationIsOlder) {
    install("1.4.0-rc.1");
    server_.serve_version("1.4.0");
    // Nothing but the version is served, so NOT_YET comes from the absent manifest. Together with
    // PREPARING it proves that 1.4.0-rc.1 was sent down the update path: an equal version would
    // have started the game, and a newer one would have ended with OLDER.
    Attempt attempt = expect_failure(NOT_YET);
    EXPECT_EQ(attempt.messages, std::vector<std::string>{PREPARING});
}

TEST_F(PipelineTest, ExistingPackageIsReusedWithoutProgress) {
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    test::write_file(inst_.packages / release.file_name, release.package);
    Attempt attempt = run();
    ASSERT_TRUE(attempt.result.has_value()) << attempt.reason();
    // No VERIFYING_UPDATE and no package request, because nothing is downloaded; the files inside
    // the package are still checked before it is handed over.
    EXPECT_EQ(attempt.messages, (std::vector<std::string>{PREPARING, VERIFYING_FILES, APPLYING}));
    EXPECT_EQ(server_.request_paths(), (std::vector<std::string>{VERSION, MANIFEST, SIGNATURE, VERSION}));
}

TEST_F(PipelineTest, DamagedExistingPackageIsDeletedAndDownloadedAnewNextTime) {
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    std::string damaged = release.package;
    // The size and name stay right, so only a check of the contents can tell this file from a good
    // one.
    damaged[40] = static_cast<char>(damaged[40] ^ 1);
    test::write_file(inst_.packages / release.file_name, damaged);
    Attempt first = expect_failure(VERIFY);
    EXPECT_EQ(first.messages, (std::vector<std::string>{PREPARING, VERIFYING_FILES}));
    // The bad file must be gone after the failure, or the next attempt would find it again and
    // fail in the same way for ever.
    EXPECT_TRUE(packages_folder().empty());

    Attempt second = run();
    ASSERT_TRUE(second.result.has_value()) << second.reason();
    auto paths = server_.request_paths();
    // The log covers both attempts, so a count of 1 means that the first one did not download a
    // replacement itself.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), PACKAGE), 1);
}

TEST_F(PipelineTest, LeftoverPartialIsOverwritten) {
    install();
    server_.serve_version("1.4.0");
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    // Success shows that the old bytes were neither kept nor appended to, since the finished
    // package would then fail its checks. The list below shows that the partial file does not
    // remain either.
    test::write_file(inst_.packages / "ZorvanTest-1.4.0-full.partial", std::string(100'000, 'q'));
    Attempt attempt = run();
    ASSERT_TRUE(attempt.result.has_value()) << attempt.reason();
    EXPECT_EQ(packages_folder(), std::vector<std::string>{release.file_name});
}

TEST_F(PipelineTest, ServerVersionChangingDuringTheUpdateKeepsThePackageForTheNextAttempt) {
    install();
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    int asked = 0;
    server_.on_get("/v1/version", [&asked](const httplib::Request&, httplib::Response& r) {
        // 1.4.0, then 1.4.1 while the package was being checked, then 1.4.0 again.
        r.set_content(++asked == 2 ? "{\"version\":\"1.4.1\"}" : "{\"version\":\"1.4.0\"}", "application/json");
    });
    Attempt first = expect_failure(NOT_YET);
    // APPLYING is absent, so the second version check comes before that message.
    EXPECT_EQ(first.messages.back(), VERIFYING_FILES);
    EXPECT_EQ(packages_folder(), std::vector<std::string>{release.file_name});

    Attempt second = run();
    ASSERT_TRUE(second.result.has_value()) << second.reason();
    EXPECT_EQ(second.messages, (std::vector<std::string>{PREPARING, VERIFYING_FILES, APPLYING}));
    auto paths = server_.request_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), PACKAGE), 1);
}

TEST_F(PipelineTest, SecondVersionRequestFailingEndsWithItsSentence) {
    install();
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    int asked = 0;
    server_.on_get("/v1/version", [&asked](const httplib::Request&, httplib::Response& r) {
        // The body is valid in both answers, so the status 503 of the second request alone causes
        // the failure. It ends with REACH, as it would for the first request, and the checked
        // package stays for a later attempt.
        r.status = ++asked == 2 ? 503 : 200;
        r.set_content("{\"version\":\"1.4.0\"}", "application/json");
    });
    expect_failure(REACH);
    EXPECT_EQ(packages_folder(), std::vector<std::string>{release.file_name});
}

TEST_F(PipelineTest, PackageDeletedBeforeTheHandOverIsExtract) {
    install();
    test::Release release = test::make_release("1.4.0");
    server_.publish(release);
    int asked = 0;
    // Spelled out by hand, so it depends on make_installation placing the packages under "root".
    // With a wrong path, fs::remove would delete nothing, the attempt would succeed, and
    // expect_failure would report it.
    fs::path package = dir_.path() / "root" / "packages" / release.file_name;
    server_.on_get("/v1/version", [&asked, package](const httplib::Request&, httplib::Response& r) {
        // The second version request falls between the check of the package and the hand-over,
        // which makes it the moment to remove a file that has already passed.
        if (++asked == 2) fs::remove(package);
        r.set_content("{\"version\":\"1.4.0\"}", "application/json");
    });
    Attempt attempt = expect_failure(EXTRACT);
    // The message is sent before the hand-over is tried, so it is the last one even though no
    // updater starts.
    EXPECT_EQ(attempt.messages.back(), APPLYING);
}

TEST_F(PipelineTest, MalformedBuiltInKeyStopsTheAttemptWithoutASentence) {
    install();
    server_.serve_version("1.4.0");
    server_.publish(test::make_release("1.4.0"));
    context_.release_key = std::string(64, 'z');
    // The channel is opened here instead of through run(), because the exception would leave run()
    // before it had drained the messages.
    auto [sender, receiver] = platform::make_channel<WorkerMessage>();
    // A malformed key is reported as an exception and not as a result with a sentence, so callers
    // of the pipeline have to handle it separately from the ordinary failures.
    EXPECT_THROW(run_update_pipeline(context_, std::move(sender)), ReleaseKeyFault);
    EXPECT_EQ(testing::drain(receiver), std::vector<std::string>{PREPARING});
}

}  // namespace
}  // namespace zorvan::update
