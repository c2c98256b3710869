// ReleaseSource::download against a real HTTPS server: sizes, statuses, files and messages.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>

#include "test_support.hpp"
#include "update/release_source.hpp"
#include "update_test_helpers.hpp"

namespace zorvan::update {
namespace {

using framework::DownloadFailure;

// Gives the same bytes for the same size, so a test can compare the file on disk with the body it
// served. The i / 977 term shifts the sequence slowly, which keeps it from simply repeating every
// 256 bytes and makes a lost or repeated block visible. Byte 2 is 262 & 0xff = 6; byte 977 is
// (127987 + 1) & 0xff = 244, where the product alone would give 243.
std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return body;
}

// Serves `body` in pieces of the given sizes, announcing `announced` bytes (default: all).
void serve_in_pieces(test::TestServer& server, const std::string& path, std::string body,
                     std::vector<std::size_t> pieces, std::optional<std::size_t> announced = std::nullopt,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    std::size_t length = announced.value_or(body.size());
    // The handler runs after this function has returned, so body and pieces are held by value. The
    // server is held by reference, which is sound because it is the server itself that runs the
    // handler.
    server.on_get(path, [&server, body = std::move(body), pieces, length, gap](const httplib::Request&,
                                                                              httplib::Response& response) {
        response.set_content_provider(length, "application/octet-stream",
                                      [&server, body, pieces, gap](size_t offset, size_t, httplib::DataSink& sink) {
                                          // Everything is sent during the first call, at offset 0.
                                          // A further call would mean that the announced length
                                          // was not reached, and returning false ends the transfer
                                          // there.
                                          if (offset != 0) return false;
                                          std::size_t at = 0;
                                          for (std::size_t piece : pieces) {
                                              if (at >= body.size()) break;
                                              // Clips a piece that reaches past the end of the
                                              // body, so the list of pieces may add up to more
                                              // than there is to send.
                                              std::size_t n = std::min(piece, body.size() - at);
                                              if (!sink.write(body.data() + at, n)) return false;
                                              at += n;
                                              // The pause follows every piece, the last one
                                              // included, so it also falls before the remainder
                                              // below. With one piece of 10,000 from a body of
                                              // 20,000, the client gets half, then silence, then
                                              // the rest.
                                              if (gap.count()) server.pause(gap);
                                          }
                                          // Pieces need not cover the body. In
                                          // ExactSizeInReadsOfVaryingLength they add up to 486,619
                                          // of 600,000 bytes, and the remaining 113,381 go out
                                          // here in one write.
                                          if (at < body.size()) sink.write(body.data() + at, body.size() - at);
                                          return true;
                                      });
    });
}

class DownloadTest : public ::testing::Test {
protected:
    // The server member is already up when this runs, so its origin can go into the context. The
    // sending end moves into the source and the receiving end stays with the fixture, where
    // messages() reads it.
    void SetUp() override {
        auto [sender, receiver] = platform::make_channel<WorkerMessage>();
        receiver_ = std::move(receiver);
        LauncherContext context;
        context.api_origin = server_.origin();
        context.ca_bundle = test::fixtures_dir() / "ca.pem";
        // Short enough for the silence tests to finish quickly, and far below the 30 s for which
        // their server pauses.
        context.download_stall_limit = std::chrono::seconds(3);
        client_ = *build_http_client(context);
        // The source uses the same handle as client_, which lets a test send an ordinary request
        // on that handle before a download.
        source_ = std::make_unique<ReleaseSource>(std::move(sender), ReleaseFeed{}, client_);
        // Only a path: nothing exists there until a download, or the test itself, creates it.
        local_ = dir_.path() / "ZorvanTest-1.4.0-full.partial";
    }

    // A download through a source of its own against another origin; the messages stay in `receiver`.
    framework::DownloadResult download_from(const std::string& origin, std::uint64_t size, MessageReceiver& receiver) {
        LauncherContext context;
        context.api_origin = origin;
        context.ca_bundle = test::fixtures_dir() / "ca.pem";
        auto [sender, own_receiver] = platform::make_channel<WorkerMessage>();
        // Handed to the caller because the source is gone when this function returns; messages
        // sent before that can still be read afterwards.
        receiver = std::move(own_receiver);
        ReleaseSource source(std::move(sender), {}, *build_http_client(context));
        ReleaseAsset asset;
        asset.file_name = "p.nupkg";
        asset.size = size;
        return source.download(asset, local_, nullptr);
    }

    // The size is what the release claims, independent of what the server sends, so a test creates
    // a mismatch by letting the two differ. The name becomes the last part of the requested path:
    // "p.nupkg" is fetched from /updates/windows/p.nupkg.
    framework::DownloadResult download(std::uint64_t size, const std::string& name = "p.nupkg") {
        ReleaseAsset asset;
        asset.file_name = name;
        asset.size = size;
        return source_->download(asset, local_, nullptr);
    }

    std::vector<std::string> messages() { return testing::drain(receiver_); }

    // Progress (0, total) first, growing by at most one buffer per message.
    void expect_progress_shape(const std::vector<std::string>& got, std::uint64_t total, std::uint64_t last) {
        // A failed ASSERT leaves only this helper, not the calling test. It is needed because
        // got[0] is read next.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "progress:0/" + std::to_string(total));
        std::uint64_t previous = 0;
        for (std::size_t i = 1; i < got.size(); ++i) {
            if (!got[i].starts_with("progress:")) continue;
            // "progress:" is 9 characters long and stoull stops at the slash, so
            // "progress:65536/600000" gives 65536.
            std::uint64_t received = std::stoull(got[i].substr(9));
            // Strict growth: a repeated count fails, as does a second message with 0.
            EXPECT_GT(received, previous);
            EXPECT_LE(received - previous, DOWNLOAD_BUFFER_SIZE);
            EXPECT_TRUE(got[i].ends_with("/" + std::to_string(total)));
            previous = received;
        }
        // With nothing after the opening message, previous is still 0, so such a caller has to
        // expect 0 as the last count.
        EXPECT_EQ(previous, last);
    }

    // Members are destroyed in reverse order, so the source and the client go before the folder
    // they write to and the server they talk to.
    test::TestServer server_;
    test::TempDir dir_;
    MessageReceiver receiver_;
    HttpClientHandle client_;
    std::unique_ptr<ReleaseSource> source_;
    std::filesystem::path local_;
};

TEST_F(DownloadTest, ExactSizeInReadsOfVaryingLength) {
    std::string body = pattern(600'000);
    serve_in_pieces(server_, "/updates/windows/p.nupkg", body, {1, 7, 65536, 131072, 200'000, 3, 90'000});
    auto result = download(body.size());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(test::read_file(local_), body);
    auto got = messages();
    ASSERT_GE(got.size(), 7u);  // 0, at least five reads, the status
    EXPECT_EQ(got.back(), "status:Verifying update\u2026");
    got.pop_back();
    expect_progress_shape(got, body.size(), body.size());
    // One entry in the log shows that the package was fetched in a single request, with no probe
    // before it and no retry.
    EXPECT_EQ(server_.request_paths(), std::vector<std::string>{"/updates/windows/p.nupkg"});
}

TEST_F(DownloadTest, OneByteShort) {
    std::string body = pattern(10'000);
    // Dropping the first byte leaves 9,999 bytes where 10,000 are expected. Too few bytes are
    // reported as INTERRUPTED, while too many, in the next test, are reported as VERIFY.
    server_.serve("/updates/windows/p.nupkg", body.substr(1));
    auto result = download(body.size());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::general);
    EXPECT_EQ(result.error().text, INTERRUPTED);
    auto got = messages();
    expect_progress_shape(got, body.size(), body.size() - 1);
    // The short file stays on disk after the failure, holding as many bytes as the last progress
    // message counted.
    EXPECT_EQ(std::filesystem::file_size(local_), body.size() - 1);
}

TEST_F(DownloadTest, OneByteLongKeepsOnlyWhatCameBeforeTheCrossingRead) {
    std::string body = pattern(300'001);
    serve_in_pieces(server_, "/updates/windows/p.nupkg", body, {100'000, 100'000, 100'001});
    auto result = download(300'000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::general);
    EXPECT_EQ(result.error().text, VERIFY);
    auto got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got.back().starts_with("status:"));
    // How the reads fall is up to the network, so the exact count is not fixed here. It is taken
    // from the last progress message, and the file must have that length: the read that crosses
    // 300,000 is neither written nor reported.
    std::uint64_t last = std::stoull(got.back().substr(9));
    EXPECT_LT(last, 300'001u);
    auto written = test::read_file(local_);
    EXPECT_EQ(written.size(), last);
    EXPECT_EQ(written, body.substr(0, written.size()));
}

TEST_F(DownloadTest, FailingStatusCreatesNothing) {
    for (int status : {404, 500, 599}) {
        test::TestServer server;
        // The body has exactly the expected 100 bytes, so the status is the only thing that can
        // make the download fail.
        server.serve("/updates/windows/p.nupkg", std::string(100, 'x'), status);
        MessageReceiver receiver;
        auto result = download_from(server.origin(), 100, receiver);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, DownloadFailure::Kind::general);
        EXPECT_EQ(result.error().text, INTERRUPTED);
        // All three rounds share local_, so a file left by one status would also fail the rounds
        // after it.
        EXPECT_FALSE(std::filesystem::exists(local_)) << status;
        // Not even the opening "progress:0/100" is sent, so the status is judged before the
        // transfer is announced.
        EXPECT_TRUE(testing::drain(receiver).empty());
    }
}

TEST_F(DownloadTest, LeftoverPartialIsTruncated) {
    // The leftover is far longer than the new body. Writing over it without truncation would give
    // "fresh" followed by 49,995 old bytes.
    test::write_file(local_, std::string(50'000, 'z'));
    server_.serve("/updates/windows/p.nupkg", "fresh");
    ASSERT_TRUE(download(5).has_value());
    EXPECT_EQ(test::read_file(local_), "fresh");
}

TEST_F(DownloadTest, LinkLeftAtThePartialPathIsNotWrittenThrough) {
    auto outside = dir_.path() / "outside.txt";
    test::write_file(outside, "keep me");
    std::filesystem::create_symlink(outside, local_);
    server_.serve("/updates/windows/p.nupkg", "fresh");
    ASSERT_TRUE(download(5).has_value());
    EXPECT_EQ(test::read_file(outside), "keep me");
    // The link itself is replaced by a regular file. Checking the target alone would not tell
    // whether the new bytes had landed at the expected path.
    EXPECT_FALSE(std::filesystem::is_symlink(local_));
    EXPECT_EQ(test::read_file(local_), "fresh");
}

TEST_F(DownloadTest, EmptyBodyCreatesAnEmptyFileAndFails) {
    server_.serve("/updates/windows/p.nupkg", "");
    auto result = download(5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, INTERRUPTED);
    // Unlike a failing status, a good answer creates the file and sends the opening message before
    // any body byte arrives, so both exist even when nothing follows.
    EXPECT_EQ(std::filesystem::file_size(local_), 0u);
    EXPECT_EQ(messages(), std::vector<std::string>{"progress:0/5"});
}

TEST_F(DownloadTest, FileThatCannotBeCreatedIsAnIoFailure) {
    server_.serve("/updates/windows/p.nupkg", "12345");
    // The parent folder is absent, so creating the file fails although the server's answer is
    // good. That makes the kind io, with the system's error attached, and not general.
    local_ = dir_.path() / "missing-folder" / "p.partial";
    auto result = download(5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::io);
    EXPECT_TRUE(result.error().os_error);
}

TEST_F(DownloadTest, ConnectionFailureBeforeTheAnswerIsGeneral) {
    MessageReceiver receiver;
    // Nothing listens on the port, so the connection fails before there is an answer. That counts
    // as general and leaves no file behind.
    auto result = download_from("https://127.0.0.1:" + std::to_string(test::unused_port()), 5, receiver);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::general);
    EXPECT_EQ(result.error().text, INTERRUPTED);
    EXPECT_FALSE(std::filesystem::exists(local_));
}

TEST_F(DownloadTest, SilenceMidBodyEndsTheTransferAsAReadFailure) {
    std::string body = pattern(20'000);
    // Half the body, then silence far longer than the injected 3 s stall limit; a client that kept
    // waiting would get the rest and succeed.
    serve_in_pieces(server_, "/updates/windows/p.nupkg", body, {10'000}, std::nullopt, std::chrono::seconds(30));
    auto result = download(body.size());
    ASSERT_FALSE(result.has_value());
    // The answer had begun, so the stall counts as io. The same silence before the answer, in the
    // next test, counts as general.
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::io);
}

TEST_F(DownloadTest, SilenceBeforeTheAnswerEndsTheTransferWithoutAFile) {
    server_.on_get("/updates/windows/p.nupkg", [this](const httplib::Request&, httplib::Response& response) {
        // Pauses before the handler has filled in any answer, so the client sees neither a status
        // nor a header within its stall limit.
        server_.pause(std::chrono::seconds(30));
        response.set_content("12345", "application/octet-stream");
    });
    auto result = download(5);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DownloadFailure::Kind::general);
    EXPECT_EQ(result.error().text, INTERRUPTED);
    EXPECT_FALSE(std::filesystem::exists(local_));
}

TEST_F(DownloadTest, SlowButLiveTransferOutlastsTheRequestLimitOfEarlierRequests) {
    // A limited GET on the same handle first: its 10 s limit must not carry over.
    server_.serve("/v1/version", "{\"version\":\"1.4.0\"}");
    ASSERT_TRUE(get_limited(*client_, server_.origin() + "/v1/version", 4096).has_value());
    std::string body = pattern(12'000);
    // Twelve pieces, each followed by 1 s of pause, take about 12 s in all. That is past the 10 s
    // request limit, while every gap stays well under the 3 s stall limit.
    serve_in_pieces(server_, "/updates/windows/p.nupkg", body, std::vector<std::size_t>(12, 1000), std::nullopt,
                    std::chrono::milliseconds(1000));
    auto result = download(body.size());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(test::read_file(local_), body);
    auto log = server_.requests();
    ASSERT_EQ(log.size(), 2u);
    // Equal client ports mean that both requests used one connection. Without that reuse, the test
    // would say nothing about a limit carried over on the handle.
    EXPECT_EQ(log[0].remote_port, log[1].remote_port);
}

// Not a check: prints how much the resident set grew while a large package streamed to disk.
// Run with --gtest_also_run_disabled_tests --gtest_filter='*PeakMemory*'.
TEST_F(DownloadTest, DISABLED_PeakMemoryOfALargeDownload) {
    const char* wanted = std::getenv("ZORVAN_PEAK_MEMORY_BYTES");
    const std::size_t size = wanted ? std::stoull(wanted) : 200'000'000;
    server_.on_get("/updates/windows/big.nupkg", [size](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [size](size_t offset, size_t, httplib::DataSink& sink) {
                                          // One 64 KiB block is shared by all calls, so the
                                          // server's side adds almost nothing to the memory being
                                          // measured.
                                          static const std::string block(1 << 16, 'b');
                                          // The last call is clipped to what is left: at the
                                          // default 200,000,000 bytes, 3,051 full blocks are
                                          // followed by one of 49,664.
                                          std::size_t n = std::min(block.size(), size - offset);
                                          return sink.write(block.data(), n);
                                      });
    });
    // Drain as the window would, so queued progress messages do not count.
    std::atomic<bool> done{false};
    // Needs no atomic: the thread alone writes it, and it is read only after join().
    std::size_t progress_messages = 0;
    std::thread window([&] {
        while (!done) {
            // The timeout lets the loop look at done again even when no message comes.
            auto next = receiver_.recv_for(std::chrono::milliseconds(50));
            if (std::holds_alternative<WorkerMessage>(next)) ++progress_messages;
        }
    });
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto result = download(size, "big.nupkg");
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // The thread is stopped and joined before the first ASSERT. An early return with it still
    // joinable would end the process through std::terminate.
    done = true;
    window.join();
    std::printf("%zu messages\n", progress_messages);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(std::filesystem::file_size(local_), size);
    // ru_maxrss is a high-water mark that never falls, so the difference between the two values is
    // the growth of the peak during the download.
    std::printf("peak RSS before %ld KiB, after %ld KiB (whole process, server included)\n", before.ru_maxrss,
                after.ru_maxrss);
}

}  // namespace
}  // namespace zorvan::update
