#pragma once
// An in-process HTTPS server with a request log, and loopback ports that answer or do not.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_release.hpp"

namespace zorvan::test {

namespace fs = std::filesystem;

// Where this test build's launcher asks for releases, and where the Windows launcher (and a
// LauncherContext left as it is) does.
inline const std::string LAUNCHER_UPDATES = ZORVAN_LAUNCHER_UPDATES_PATH;
inline const std::string WINDOWS_UPDATES = "/updates/windows/";

struct LoggedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int remote_port = -1;
};

// An in-process HTTPS server on 127.0.0.1 with the fixture certificate (or the untrusted one).
class TestServer {
public:
    explicit TestServer(bool trusted_certificate = true, int port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;  // https://127.0.0.1:port

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // GET of exactly `path`; a later handler for the same path replaces the earlier one. Paths
    // without a handler answer 404.
    void on_get(const std::string& path, Handler handler);
    void serve(const std::string& path, std::string body, int status = 200);
    void serve_version(std::string_view version);
    void publish(const Release& release, const std::string& updates_path = WINDOWS_UPDATES);

    std::vector<LoggedRequest> requests() const;
    std::vector<std::string> request_paths() const;

    // Sleeps up to `limit`, returning early when the server stops (for silent handlers).
    void pause(std::chrono::milliseconds limit);

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<LoggedRequest> log_;
    std::map<std::string, std::shared_ptr<Handler>> routes_;
};

// Accepts TCP connections into its backlog and never answers (a server gone silent).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int unused_port();

// Polls until something accepts TCP connections on 127.0.0.1:port, up to `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// Polls until nothing listens on 127.0.0.1:port (a bind succeeds), up to `limit`.
bool wait_for_free_port(int port, std::chrono::milliseconds limit);

}  // namespace zorvan::test
