// TLS that must fail: a certificate for another host name and an expired certificate, both made
// with openssl at test time and signed by the test CA, and a plain HTTP server on the HTTPS port.
#include <thread>

#include <httplib.h>

#include "fault_server.hpp"
#include "hardening.hpp"

namespace zorvan::hardening {
namespace {

struct Certificates {
    test::TempDir dir;
    fs::path key;
    fs::path other_host;
    fs::path expired;
};

// Made once per test process: one key, two certificates from the same request.
const Certificates& certificates() {
    static const Certificates* made = [] {
        auto* c = new Certificates;
        const fs::path d = c->dir.path();
        const std::string ca = (test::fixtures_dir() / "ca.pem").string();
        const std::string ca_key = (test::fixtures_dir() / "ca.key").string();
        c->key = d / "server.key";
        c->other_host = d / "other-host.pem";
        c->expired = d / "expired.pem";
        const std::string request = (d / "server.csr").string();
        run_ok({OPENSSL_PROGRAM, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", c->key.string(), "-out", request, "-subj", "/CN=localhost"});

        // Valid now, but only for a name the client never asks for.
        test::write_file(d / "other.ext", "subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
        run_ok({OPENSSL_PROGRAM, "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-set_serial", "4242",
                "-days", "30", "-extfile", (d / "other.ext").string(), "-out", c->other_host.string()});

        // The right names, but valid only in January 2020. x509 -req cannot backdate; a minimal
        // CA configuration lets `openssl ca` set both dates.
        test::write_file(d / "index.txt", "");
        test::write_file(d / "serial", "1000\n");
        test::write_file(d / "ca.cnf", "[ca]\ndefault_ca = test_ca\n"
                                       "[test_ca]\ndatabase = " + (d / "index.txt").string() + "\n"
                                       "new_certs_dir = " + d.string() + "\n"
                                       "serial = " + (d / "serial").string() + "\n"
                                       "default_md = sha256\npolicy = any_name\nunique_subject = no\n"
                                       "[any_name]\ncommonName = supplied\n"
                                       "[server]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
                                       "basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
        run_ok({OPENSSL_PROGRAM, "ca", "-batch", "-config", (d / "ca.cnf").string(), "-cert", ca, "-keyfile", ca_key,
                "-in", request, "-out", c->expired.string(), "-startdate", "20200101000000Z", "-enddate",
                "20200201000000Z", "-extensions", "server", "-notext"});
        return c;
    }();
    return *made;
}

struct TlsCase {
    const char* name;
    fs::path Certificates::*certificate;
    const char* cause;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsFailures : public FaultTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsFailures, CannotReach) {
    const Certificates& made = certificates();
    ASSERT_TRUE(fs::exists(made.*GetParam().certificate));
    test::FaultServer server(made.*GetParam().certificate, made.key);
    server.serve(VERSION_PATH, "{\"version\":\"1.4.0\"}");
    install(server.origin());
    expect_failure(update::REACH, GetParam().cause);
    EXPECT_TRUE(server.request_paths().empty()) << "a request got through";
}

INSTANTIATE_TEST_SUITE_P(Table, TlsFailures,
                         ::testing::Values(TlsCase{"certificate_for_another_host", &Certificates::other_host,
                                                   "subject name"},
                                           TlsCase{"expired_certificate", &Certificates::expired, "expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, PlainHttpOnTheHttpsPortCannotReach) {
    httplib::Server plain;
    std::size_t answered = 0;
    plain.Get("/v1/version", [&answered](const httplib::Request&, httplib::Response& response) {
        ++answered;
        response.set_content("{\"version\":\"1.4.0\"}", "application/json");
    });
    int port = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&plain] { plain.listen_after_bind(); });
    install("https://127.0.0.1:" + std::to_string(port));
    expect_failure(update::REACH, "wrong version number");
    plain.stop();
    thread.join();
    EXPECT_EQ(answered, 0u);
}

}  // namespace
}  // namespace zorvan::hardening
