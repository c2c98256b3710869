// The attempt's HTTP client and the limited GET against real HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "update/http.hpp"

namespace zorvan::update {
namespace {

// Names the test CA file as the extra bundle, so certificates issued by that CA can be accepted.
// Tests that need something else change fields on the returned value before they build a client.
LauncherContext context(const std::string& origin) {
    LauncherContext c;
    c.api_origin = origin;
    c.ca_bundle = test::fixtures_dir() / "ca.pem";
    return c;
}

// Each call builds a new client. A test about connection reuse, or about state left from an
// earlier request, must therefore keep one handle and pass it to every request.
HttpClientHandle client_for(const std::string& origin) {
    auto client = build_http_client(context(origin));
    EXPECT_TRUE(client.has_value());
    return *client;
}

TEST(GetLimitedTest, BodyLimits) {
    test::TestServer server;
    // Two of these bodies sit on either side of the 64-byte limit used below: 64 bytes still fit,
    // 65 are one too many.
    server.serve("/exact", std::string(64, 'x'));
    server.serve("/over", std::string(65, 'x'));
    server.serve("/big", std::string(5'000'000, 'x'));
    server.serve("/empty", "");
    auto client = client_for(server.origin());
    EXPECT_EQ(get_limited(*client, server.origin() + "/exact", 64).value(), std::string(64, 'x'));
    EXPECT_EQ(get_limited(*client, server.origin() + "/over", 64).error().sentence, VERIFY);
    EXPECT_EQ(get_limited(*client, server.origin() + "/big", 4096).error().sentence, VERIFY);
    // An empty body is a success holding an empty string, not an error.
    EXPECT_EQ(get_limited(*client, server.origin() + "/empty", 64).value(), "");
    // Still usable after a transfer it cut short.
    EXPECT_EQ(get_limited(*client, server.origin() + "/exact", 64).value(), std::string(64, 'x'));
}

TEST(GetLimitedTest, StatusesAndRedirects) {
    test::TestServer server;
    server.serve("/missing", "not here", 404);
    server.serve("/busy", "later", 503);
    server.serve("/teapot", "short", 599);
    // 399 is the last status below the failing range, so its body must come back like that of a
    // 200. The 404, 503 and 599 cases cover the failing side.
    server.serve("/odd", "kept", 399);
    server.on_get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "/target");
    });
    server.serve("/target", "followed");
    // A failing status wins over a body past the limit.
    server.serve("/missing-big", std::string(10'000, 'x'), 404);
    auto client = client_for(server.origin());
    EXPECT_EQ(get_limited(*client, server.origin() + "/missing", 4096).error().sentence, REACH);
    EXPECT_EQ(get_limited(*client, server.origin() + "/busy", 4096).error().sentence, REACH);
    EXPECT_EQ(get_limited(*client, server.origin() + "/teapot", 4096).error().sentence, REACH);
    EXPECT_EQ(get_limited(*client, server.origin() + "/missing-big", 64).error().sentence, REACH);
    EXPECT_EQ(get_limited(*client, server.origin() + "/odd", 4096).value(), "kept");
    // 301 is below 400 and so counts as success. The handler sets no body, which is why the result
    // is empty. Getting "followed" here would mean the client had gone on to /target, and the path
    // log checks that from the server's side.
    EXPECT_EQ(get_limited(*client, server.origin() + "/moved", 4096).value(), "");
    auto paths = server.request_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/target"), 0) << "redirect followed";
}

TEST(GetLimitedTest, OneConnectionAndNoHeadersOfOurOwn) {
    test::TestServer server;
    server.serve("/a", "1");
    server.serve("/b", "2");
    auto client = client_for(server.origin());
    ASSERT_TRUE(get_limited(*client, server.origin() + "/a", 64).has_value());
    ASSERT_TRUE(get_limited(*client, server.origin() + "/b", 64).has_value());
    ASSERT_TRUE(get_limited(*client, server.origin() + "/a", 64).has_value());
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& request : log) {
        // A connection keeps its client-side port for its whole life, so equal ports across the
        // three log entries show that one connection carried them all.
        EXPECT_EQ(request.remote_port, log[0].remote_port) << "connection not reused";
        EXPECT_EQ(request.method, "GET");
        EXPECT_FALSE(request.headers.count("User-Agent"));
        EXPECT_FALSE(request.headers.count("Authorization"));
        // This is a list of allowed names rather than forbidden ones, so a header that starts to
        // be sent later fails here, with its name and value printed.
        for (const auto& [name, value] : request.headers) {
            // Host and curl's own Accept; cpp-httplib adds the peer address fields itself.
            EXPECT_TRUE(name == "Host" || name == "Accept" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
                        name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                << name << ": " << value;
        }
    }
}

TEST(GetLimitedTest, UnreachableServers) {
    test::TestServer untrusted(/*trusted_certificate=*/false);
    untrusted.serve("/a", "1");
    auto client = client_for(untrusted.origin());
    EXPECT_EQ(get_limited(*client, untrusted.origin() + "/a", 64).error().sentence, REACH);
    // The handshake has to fail before any HTTP is sent. A logged request would mean the client
    // had talked to a server whose certificate it does not accept.
    EXPECT_TRUE(untrusted.requests().empty());

    std::string refused = "https://127.0.0.1:" + std::to_string(test::unused_port());
    // The handle made inside the call is a temporary. It lives until the end of the full
    // expression, which is long enough for the request.
    EXPECT_EQ(get_limited(*client_for(refused), refused + "/a", 64).error().sentence, REACH);

    // Without the extra bundle the test CA is not trusted.
    test::TestServer server;
    server.serve("/a", "1");
    LauncherContext bare;
    bare.api_origin = server.origin();
    auto platform_only = build_http_client(bare);
    ASSERT_TRUE(platform_only.has_value());
    // The first star unwraps the build result, the second the handle it holds.
    EXPECT_EQ(get_limited(**platform_only, server.origin() + "/a", 64).error().sentence, REACH);

    // An address that cannot be used comes back as an ordinary REACH error, not as an exception.
    EXPECT_EQ(get_limited(*client_for(server.origin()), "not a url", 64).error().sentence, REACH);
    EXPECT_EQ(get_limited(*client_for(server.origin()), "http://127.0.0.1:1/a", 64).error().sentence, REACH);
}

// The context's User-Agent goes with every request of the client, and none without one (curl sends
// no default of its own); the release folder is joined to the origin once.
TEST(GetLimitedTest, UserAgentAndReleaseFolder) {
    test::TestServer server;
    server.serve("/updates/linux/a", "1");
    LauncherContext c = context(server.origin());
    c.user_agent = "Zorvan/9.8 (Linux)";
    // The path has a slash at both ends and the origin has none at its end, so joining them leaves
    // one slash between, and a file name such as "a" can be appended directly.
    c.updates_path = "/updates/linux/";
    auto named = build_http_client(c);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ((*named)->updates_address(), server.origin() + "/updates/linux/");
    EXPECT_EQ(get_limited(**named, (*named)->updates_address() + "a", 64).value(), "1");
    EXPECT_EQ(get_limited(**named, (*named)->updates_address() + "a", 64).value(), "1");
    // This client's context has no user agent. Its request is the third in the log, which is the
    // entry checked for a missing header.
    EXPECT_EQ(get_limited(*client_for(server.origin()), server.origin() + "/updates/linux/a", 64).value(), "1");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The header container can hold a name more than once, so a count of exactly 1 also catches a
    // User-Agent added again on the second request.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i].headers.count("User-Agent"), 1u);
    EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "Zorvan/9.8 (Linux)");
    EXPECT_EQ(requests[1].headers.find("User-Agent")->second, "Zorvan/9.8 (Linux)");
    EXPECT_EQ(requests[2].headers.count("User-Agent"), 0u);
}

TEST(GetLimitedTest, MissingExtraBundleFailsTheClient) {
    // No request is made in this test: the missing bundle has to show up when the client is built,
    // not at the first transfer.
    LauncherContext c = context("https://127.0.0.1:1");
    c.ca_bundle = "/nonexistent/ca.pem";
    EXPECT_FALSE(build_http_client(c).has_value());
}

// The test lasts as long as the client's own request limit, since nothing else ends the wait.
TEST(GetLimitedTest, SilentServerEndsAfterTheRequestLimit) {
    test::SilentListener silent;
    std::string origin = "https://127.0.0.1:" + std::to_string(silent.port());
    auto client = client_for(origin);
    // It never answers and never closes: only the client's own limit ends the request.
    EXPECT_EQ(get_limited(*client, origin + "/v1/version", 4096).error().sentence, REACH);
}

// Records what the client tells it; refuses the status, or stops or throws once `stop_after` bytes arrived.
struct RecordingSink final : ResponseSink {
    std::size_t buffer = 0;
    bool refuse_status = false;
    // SIZE_MAX means never stop: the received total stays below it, so body() keeps returning
    // true.
    std::size_t stop_after = SIZE_MAX;
    bool throw_to_stop = false;

    std::vector<long> statuses;
    bool body_before_status = false;
    std::size_t received = 0;
    std::size_t largest = 0;

    TransferLimits limits() const override { return TransferLimits{std::chrono::seconds(30), {}, buffer}; }
    bool status(long code) override {
        // The code is recorded before the answer is given, so a refused status still appears in
        // the list. A list, unlike a single value, also shows a status reported twice.
        statuses.push_back(code);
        return !refuse_status;
    }
    bool body(std::string_view bytes) override {
        if (statuses.empty()) body_before_status = true;
        // The piece is counted before the stop check, so the one that reaches the threshold is
        // included. With stop_after at 65536 and pieces of 16384 bytes, the fourth call brings the
        // total to 65536 and stops.
        received += bytes.size();
        largest = std::max(largest, bytes.size());
        if (received < stop_after) return true;
        if (throw_to_stop) throw std::runtime_error("sink failed");
        return false;
    }
};

TEST(HttpClientTest, SinkHearsTheStatusOnceThenPiecesNoLargerThanItsBuffer) {
    test::TestServer server;
    const std::string body(1'000'000, 'b');
    server.serve("/big", body);
    server.serve("/missing", "gone", 404);
    auto client = client_for(server.origin());

    RecordingSink sink;
    sink.buffer = 4096;  // below the library's own 16 KiB pieces
    const GetEnd end = client->get(server.origin() + "/big", sink);
    EXPECT_TRUE(end.completed) << end.detail;
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(sink.statuses, std::vector<long>{200});
    EXPECT_FALSE(sink.body_before_status);
    // An equal total shows that cutting the body into small pieces neither loses nor repeats
    // bytes. At 4096 bytes each, 1,000,000 bytes need at least 245 calls.
    EXPECT_EQ(sink.received, body.size());
    EXPECT_LE(sink.largest, sink.buffer);

    // A failing status still reaches the sink before its body; judging it is the sink's business.
    RecordingSink missing;
    // Completed means the transfer ran to its end, whatever the status was, so a 404 with its
    // whole body completes.
    EXPECT_TRUE(client->get(server.origin() + "/missing", missing).completed);
    EXPECT_EQ(missing.statuses, std::vector<long>{404});
    EXPECT_EQ(missing.received, 4u);
}

struct StopCase {
    const char* name;
    bool refuse_status;
    std::size_t stop_after;
    bool throw_to_stop;
};

// GoogleTest finds this overload by argument lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SinkStops : public ::testing::TestWithParam<StopCase> {};

// However a sink ends a transfer, the next request on the same client starts clean and succeeds.
TEST_P(SinkStops, TheTransferAndTheClientStaysUsable) {
    const StopCase& c = GetParam();
    test::TestServer server;
    // The body is far larger than the 65536-byte stop point, so the stop falls in the middle of
    // the transfer and the "less than the whole body" check below means something.
    const std::string body(2'000'000, 'b');
    server.serve("/big", body);
    server.serve("/small", "ok");
    auto client = client_for(server.origin());

    RecordingSink sink;
    sink.refuse_status = c.refuse_status;
    sink.stop_after = c.stop_after;
    sink.throw_to_stop = c.throw_to_stop;
    if (c.throw_to_stop) {
        // The sink's exception must come out of get() with its type kept. There is then no GetEnd
        // to look at, so those checks belong to the other branch.
        EXPECT_THROW(client->get(server.origin() + "/big", sink), std::runtime_error);
    } else {
        const GetEnd end = client->get(server.origin() + "/big", sink);
        EXPECT_FALSE(end.completed);
        // The status stays known although the transfer was cut short, which tells a stop by the
        // sink from a server that never answered.
        EXPECT_EQ(end.status, 200);
        EXPECT_FALSE(end.error.empty());
    }
    EXPECT_EQ(sink.statuses, std::vector<long>{200});
    if (c.refuse_status) {
        EXPECT_EQ(sink.received, 0u);
    } else {
        EXPECT_LT(sink.received, body.size()) << "the stop did not end the transfer";
    }

    EXPECT_EQ(get_limited(*client, server.origin() + "/small", 64).value(), "ok");
    // The same large body is now cut by the 4096-byte limit. The exact reason shows that this
    // error comes from the new request and is not left over from the sink's earlier stop.
    auto big = get_limited(*client, server.origin() + "/big", 4096);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().sentence, VERIFY);
    EXPECT_EQ(big.error().reason, "body over 4096 bytes");
}

INSTANTIATE_TEST_SUITE_P(Table, SinkStops,
                         ::testing::Values(StopCase{"refuses_the_status", true, SIZE_MAX, false},
                                           StopCase{"stops_mid_body", false, 65536, false},
                                           StopCase{"throws_mid_body", false, 65536, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Proxies come from the environment, as the HTTP client reads them by default.
class ProxyTest : public ::testing::Test {
protected:
    // Environment variables belong to the whole process, so one left set would send later tests
    // through the proxy. TearDown also runs after a failed ASSERT, which cleanup at the end of a
    // test body would not.
    void TearDown() override {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
    }
};

TEST_F(ProxyTest, DeadProxyIsUsedUnlessNoProxyNamesTheHost) {
    test::TestServer server;
    server.serve("/a", "direct");
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(test::unused_port())).c_str(), 1);
    EXPECT_EQ(get_limited(*client_for(server.origin()), server.origin() + "/a", 64).error().sentence, REACH);
    // The dead proxy must not be bypassed by a silent direct attempt, which would have reached
    // this server and been logged.
    EXPECT_TRUE(server.requests().empty());
    // HTTPS_PROXY still names the dead port, so the success below can only come from the exemption
    // for this host.
    setenv("NO_PROXY", "127.0.0.1", 1);
    EXPECT_EQ(get_limited(*client_for(server.origin()), server.origin() + "/a", 64).value(), "direct");
}

TEST_F(ProxyTest, RequestsTunnelThroughARealProxy) {
    test::TempDir dir;
    // The configuration has tinyproxy run as nobody, and that user must be able to create the log
    // file in this directory.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const int port = test::unused_port();
    const auto log = dir.path() / "proxy.log";
    test::write_file(dir.path() / "proxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                                    "LogLevel Connect\nLogFile \"" + log.string() + "\"\n");
    // With -d tinyproxy stays in the foreground, so the child process held here is the proxy
    // itself and not a parent that exits after forking.
    test::ChildProcess proxy({"tinyproxy", "-d", "-c", (dir.path() / "proxy.conf").string()});
    ASSERT_TRUE(test::wait_for_port(port, std::chrono::seconds(20))) << "tinyproxy did not start";

    test::TestServer server;
    server.serve("/v1/version", "{\"version\":\"1.4.0\"}");
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    auto client = client_for(server.origin());
    EXPECT_EQ(get_limited(*client, server.origin() + "/v1/version", 4096).value(), "{\"version\":\"1.4.0\"}");
    EXPECT_EQ(server.request_paths(), std::vector<std::string>{"/v1/version"});
    // A direct connection would deliver the same body and the same path, so only the CONNECT entry
    // in the proxy's log proves that the tunnel was used.
    EXPECT_NE(test::read_file(log).find("CONNECT"), std::string::npos) << test::read_file(log);
}

}  // namespace
}  // namespace zorvan::update
