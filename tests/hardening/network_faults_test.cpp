// A server that misbehaves on a real socket, at each kind of request: the version, the manifest
// and the package. Small requests end within their 10 s limit; a stalled package ends after the
// short stall limit the fixture injects.
#include <algorithm>
#include <functional>

#include "fault_server.hpp"
#include "hardening.hpp"

namespace zorvan::hardening {
namespace {

using test::FaultConnection;
using test::FaultServer;

struct NetworkCase {
    const char* name;
    // Replaces what the server does for one path; the rest of the release is served well.
    std::function<void(FaultServer&, const test::Release&)> fault;
    Sentence sentence;
    const char* cause;
    const char* never_requested = nullptr;
    bool creates_nothing = false;  // failed before the answer: no file in the packages folder
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

// The first half of `body`, then a TCP reset.
FaultServer::Script reset_mid_body(std::string body) {
    return [body = std::move(body)](FaultConnection& c) {
        c.send_head(200, body.size());
        c.send(std::string_view(body).substr(0, body.size() / 2));
        c.silence(std::chrono::milliseconds(200));
        c.reset();
    };
}

// The first half of `body`, then an orderly close.
FaultServer::Script closed_early(std::string body) {
    return [body = std::move(body)](FaultConnection& c) {
        c.send_head(200, body.size());
        c.send(std::string_view(body).substr(0, body.size() / 2));
    };
}

FaultServer::Script headers_then_silence(std::size_t length) {
    return [length](FaultConnection& c) {
        c.send_head(200, length);
        c.silence(std::chrono::seconds(30));
    };
}

// No length, and a body that goes on until the client stops reading (bounded all the same).
FaultServer::Script endless_body(char fill) {
    return [fill](FaultConnection& c) {
        c.send_head(200, std::nullopt);
        const std::string chunk(64 * 1024, fill);
        for (int i = 0; i < 4096 && c.send(chunk); ++i) {
        }
    };
}

FaultServer::Script redirect_with_body(std::string location) {
    return [location = std::move(location)](FaultConnection& c) {
        const std::string body = "<html><body>Moved to <a href=\"" + location + "\">here</a></body></html>\n";
        c.send_head(302, body.size(), {{"Location", location}, {"Content-Type", "text/html"}});
        c.send(body);
    };
}

class NetworkFaults : public FaultTest, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkFaults, EndWithTheirSentence) {
    const NetworkCase& c = GetParam();
    FaultServer server(test::fixtures_dir() / "server.pem", test::fixtures_dir() / "server.key");
    const test::Release release = test::make_release("1.4.0");
    server.serve(VERSION_PATH, "{\"version\":\"1.4.0\"}");
    server.serve(MANIFEST_PATH, release.manifest);
    server.serve(SIGNATURE_PATH, release.signature);
    server.serve(PACKAGE_PATH, release.package);
    c.fault(server, release);
    install(server.origin());

    expect_failure(c.sentence, c.cause);
    if (c.never_requested) {
        auto paths = server.request_paths();
        EXPECT_EQ(std::count(paths.begin(), paths.end(), c.never_requested), 0) << "a redirect was followed";
    }
    // Whatever came in, nothing past the promised size was kept.
    for (const auto& entry : fs::directory_iterator(installation_.packages)) {
        EXPECT_FALSE(c.creates_nothing) << entry.path();
        EXPECT_LE(fs::file_size(entry.path()), release.package.size()) << entry.path();
    }
}

const std::string VERSION_DOCUMENT = "{\"version\":\"1.4.0\"}";

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkFaults,
    ::testing::Values(
        // The version request.
        NetworkCase{"version_reset_mid_body",
                    [](FaultServer& s, const test::Release&) { s.on(VERSION_PATH, reset_mid_body(VERSION_DOCUMENT)); },
                    update::REACH, "reset"},
        NetworkCase{"version_closed_early",
                    [](FaultServer& s, const test::Release&) { s.on(VERSION_PATH, closed_early(VERSION_DOCUMENT)); },
                    update::REACH, "transfer closed"},
        NetworkCase{"version_headers_then_silence",
                    [](FaultServer& s, const test::Release&) { s.on(VERSION_PATH, headers_then_silence(100)); },
                    update::REACH, "timed out"},
        NetworkCase{"version_endless_body",
                    [](FaultServer& s, const test::Release&) { s.on(VERSION_PATH, endless_body(' ')); },
                    update::VERIFY, "body over 4096"},
        NetworkCase{"version_redirect_with_body",
                    [](FaultServer& s, const test::Release&) {
                        s.serve("/v2/version", "{\"version\":\"1.4.0\"}");
                        s.on(VERSION_PATH, redirect_with_body("/v2/version"));
                    },
                    update::REACH, "not valid JSON", "/v2/version"},
        // The manifest: whatever goes wrong while fetching it, the release is not there yet.
        NetworkCase{"manifest_reset_mid_body",
                    [](FaultServer& s, const test::Release& r) { s.on(MANIFEST_PATH, reset_mid_body(r.manifest)); },
                    update::NOT_YET, "reset"},
        NetworkCase{"manifest_endless_body",
                    [](FaultServer& s, const test::Release&) { s.on(MANIFEST_PATH, endless_body(' ')); },
                    update::NOT_YET, "body over 2097152"},
        NetworkCase{"manifest_502",
                    [](FaultServer& s, const test::Release& r) { s.serve(MANIFEST_PATH, r.manifest, 502); },
                    update::NOT_YET, "status 502"},
        // The package.
        NetworkCase{"package_refused",
                    [](FaultServer& s, const test::Release& r) {
                        // Stop listening before the signature goes out, so the package request
                        // cannot slip in first.
                        s.on(SIGNATURE_PATH, [&s, signature = r.signature](FaultConnection& c) {
                            s.stop_listening();
                            if (c.send_head(200, signature.size())) c.send(signature);
                        });
                    },
                    update::INTERRUPTED, "update interrupted", nullptr, true},
        NetworkCase{"package_reset_mid_body",
                    [](FaultServer& s, const test::Release& r) { s.on(PACKAGE_PATH, reset_mid_body(r.package)); },
                    update::INTERRUPTED, "I/O failure"},
        NetworkCase{"package_closed_early",
                    [](FaultServer& s, const test::Release& r) { s.on(PACKAGE_PATH, closed_early(r.package)); },
                    update::INTERRUPTED, "I/O failure"},
        NetworkCase{"package_headers_then_silence",
                    [](FaultServer& s, const test::Release& r) { s.on(PACKAGE_PATH, headers_then_silence(r.package.size())); },
                    update::INTERRUPTED, "I/O failure"},
        NetworkCase{"package_endless_body",
                    [](FaultServer& s, const test::Release&) { s.on(PACKAGE_PATH, endless_body('P')); },
                    update::INTERRUPTED, "failed verification"},
        NetworkCase{"package_redirect_with_body",
                    [](FaultServer& s, const test::Release&) {
                        s.on(PACKAGE_PATH, redirect_with_body("/mirror/ZorvanTest-1.4.0-full.nupkg"));
                    },
                    update::INTERRUPTED, "update interrupted", "/mirror/ZorvanTest-1.4.0-full.nupkg"},
        NetworkCase{"package_500",
                    [](FaultServer& s, const test::Release& r) { s.serve(PACKAGE_PATH, r.package, 500); },
                    update::INTERRUPTED, "update interrupted", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::hardening
