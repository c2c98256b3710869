// A real proxy on loopback: tinyproxy, configured so it can only open tunnels to 127.0.0.1 on the
// test server's port. The client finds it through HTTPS_PROXY, as any player's machine would set it.
#include <cstdlib>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hardening.hpp"

namespace zorvan::hardening {
namespace {

// Sets and clears proxy variables for this process; the old values come back on destruction.
class ProxyEnvironment {
public:
    // Every variable in the list is saved and removed before any new value is set, so a proxy
    // configured on the machine running the tests cannot leak in through the other spelling, such
    // as https_proxy beside HTTPS_PROXY. A nullopt in `values` leaves its variable unset. Only the
    // listed names are saved, so a value passed under another name would outlive this object.
    explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"}) {
            const char* old = std::getenv(name);
            // The text is copied into a string here, before unsetenv, because the pointer from
            // getenv must not be relied on once the variable is removed.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values)
            if (value) setenv(name.c_str(), value->c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Readiness probe: true once something on loopback completes a TCP connection on the port. The
// connection is dropped at once and no bytes are sent.
bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// tinyproxy in the foreground, stopped on destruction. Tunnels only to `connect_port`, and only to
// loopback names: everything else is refused by its filter before it connects anywhere.
class Tinyproxy {
public:
    // The files must be on disk before the process starts, since it reads them on start-up. The
    // constructor then waits until the port accepts, at most 250 tries of 20 ms, about 5 seconds
    // plus the time of the probes. It returns even if the port never opens, and the failure then
    // shows in the test's own checks.
    Tinyproxy(const fs::path& dir, int connect_port) : log_(dir / "tinyproxy.log") {
        port_ = test::unused_port();
        test::write_file(dir / "tinyproxy.filter", "^127\\.0\\.0\\.1$\n^localhost$\n");
        test::write_file(dir / "tinyproxy.conf",
                         "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                         "ConnectPort " + std::to_string(connect_port) + "\n"
                         "MaxClients 8\nLogFile \"" + log_.string() + "\"\nLogLevel Connect\n"
                         "Filter \"" + (dir / "tinyproxy.filter").string() + "\"\nFilterType ere\n"
                         "FilterDefaultDeny Yes\n");
        // -d keeps tinyproxy from forking into the background, so the child held here is the proxy
        // itself and stopping it frees the port.
        process_.emplace(std::vector<std::string>{TINYPROXY_PROGRAM, "-d", "-c", (dir / "tinyproxy.conf").string()});
        for (int i = 0; i < 250 && !port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fs::exists(log_) ? test::read_file(log_) : std::string(); }

private:
    fs::path log_;
    int port_ = 0;
    // Optional because the process can start only after the constructor body has written the
    // configuration. Being declared last, it is destroyed before the other members.
    std::optional<test::ChildProcess> process_;
};

enum class Proxy { tunnels_to_the_server, refuses_the_tunnel, port_closed };

struct ProxyCase {
    const char* name;
    Proxy proxy;
    bool no_proxy_for_loopback;
    bool succeeds;
    bool tunnel_asked;  // the proxy's log shows a CONNECT to the server
    // Read only when `succeeds` is false, so the successful rows leave it empty.
    const char* cause = "";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyCases : public FaultTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyCases, GoThroughTheProxyOrAroundIt) {
    const ProxyCase& c = GetParam();
    test::TestServer server;
    const test::Release release = test::make_release("1.4.0");
    server.serve_version("1.4.0");
    server.publish(release);
    install(server.origin());

    // A tunnel is refused when the proxy allows CONNECT to another port only.
    int allowed_port = c.proxy == Proxy::refuses_the_tunnel ? test::unused_port() : server.port();
    // Started in every case, even when the client is pointed elsewhere, so that its log can also
    // prove that no tunnel was asked for.
    Tinyproxy tinyproxy(dir_.path(), allowed_port);
    std::string proxy = c.proxy == Proxy::port_closed ? "http://127.0.0.1:" + std::to_string(test::unused_port())
                                                      : tinyproxy.address();
    const std::string before = installation_hash(installation_);
    {
        // Set only after the server and tinyproxy are up, and undone at the end of this block, so
        // the variables cover just the client's run.
        ProxyEnvironment environment({{"HTTPS_PROXY", proxy},
                                      {"NO_PROXY", c.no_proxy_for_loopback
                                                       ? std::optional<std::string>("localhost,127.0.0.1")
                                                       : std::nullopt}});
        if (c.succeeds) {
            Outcome outcome = run();
            EXPECT_TRUE(outcome.result.has_value()) << outcome.reason();
            // The whole list is compared, so an extra, missing or reordered request fails too. The
            // version path is expected twice, first and last.
            EXPECT_EQ(server.request_paths(),
                      (std::vector<std::string>{VERSION_PATH, MANIFEST_PATH, SIGNATURE_PATH, PACKAGE_PATH, VERSION_PATH}));
            EXPECT_EQ(installation_hash(installation_), before);
        } else {
            expect_failure(update::REACH, c.cause);
            EXPECT_TRUE(server.request_paths().empty());
        }
    }
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(tinyproxy.log().find(tunnel) != std::string::npos, c.tunnel_asked) << tinyproxy.log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCases,
    ::testing::Values(ProxyCase{"through_tinyproxy", Proxy::tunnels_to_the_server, false, true, true},
                      ProxyCase{"no_proxy_bypasses_it", Proxy::tunnels_to_the_server, true, true, false},
                      ProxyCase{"proxy_refuses_the_tunnel", Proxy::refuses_the_tunnel, false, false, true,
                                "CONNECT tunnel failed"},
                      ProxyCase{"proxy_port_refuses", Proxy::port_closed, false, false, false, "Couldn't connect"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvan::hardening
