/*
 * Runs an HTTPS server on its own thread and provides loopback sockets for tests of silent,
 * missing or late servers. A request is first logged, then looked up by path in a route table that
 * tests may change while the server runs. One mutex guards the log, the routes and the stopping
 * flag, since handlers run on server threads while the test calls in from its own. Destruction
 * wakes paused handlers before it stops the server and joins the thread.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "files.hpp"

namespace zorvan::test {

// ---- server -------------------------------------------------------------------------------------

TestServer::TestServer(bool trusted_certificate, int port) {
    auto dir = fixtures_dir();
    auto cert = dir / (trusted_certificate ? "server.pem" : "other-server.pem");
    auto key = dir / (trusted_certificate ? "server.key" : "other-server.key");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("SSLServer cannot load the fixture certificate");
    server_->set_keep_alive_max_count(100);
    // SO_REUSEADDR alone: cpp-httplib's default SO_REUSEPORT would let two live servers share a
    // fixed port and split its connections, and would leave TIME_WAIT entries that block other
    // servers (nginx) from binding the port for a minute.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Runs before routing, and Unhandled lets routing continue, so requests that end in 404 are
    // logged too.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        // The remote port tells connections apart: requests sent over one kept-alive connection
        // share it.
        log_.push_back({request.method, request.path, request.headers, request.remote_port});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One catch-all pattern is registered, and the path is looked up on each request. That is why
    // routes can be added after listening has begun.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        // The shared pointer lets the handler run after the lock is released. A handler that calls
        // pause() or on_get() would otherwise lock mutex_ twice, and one replaced during its run
        // stays alive until it returns.
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            auto found = routes_.find(request.path);
            if (found != routes_.end()) handler = found->second;
        }
        if (handler) {
            (*handler)(request, response);
        } else {
            response.status = 404;
        }
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
    } else {
        // A fixed port may still be held by a server that is just closing; wait a little.
        bool bound = false;
        // Up to 300 tries 200 ms apart, about a minute in all.
        for (int i = 0; i < 300 && !bound; ++i) {
            bound = server_->bind_to_port("127.0.0.1", port);
            if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!bound) throw std::runtime_error("cannot bind port " + std::to_string(port));
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Gives the listening loop up to 500 x 10 ms, about 5 s, to start, then returns either way.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TestServer::~TestServer() {
    {
        // Setting the flag under the lock keeps pause() from missing the wake-up between its check
        // and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Comes before the join, because a handler still in pause() would hold up the shutdown until
    // its limit ran out.
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void TestServer::on_get(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::make_shared<Handler>(std::move(handler));
}

void TestServer::serve(const std::string& path, std::string body, int status) {
    // The handler outlives this call and may answer many requests, so it owns the body and copies
    // it into each response.
    on_get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, "application/octet-stream");
    });
}

void TestServer::serve_version(std::string_view version) {
    serve("/v1/version", "{\"version\":\"" + std::string(version) + "\"}");
}

// `base` is joined without a separator and must end in "/". With "/updates/windows/" and version
// 1.4.0, the manifest is at /updates/windows/1.4.0.json and its signature at the same path plus
// .sig.
void TestServer::publish(const Release& release, const std::string& base) {
    serve(base + release.version + ".json", release.manifest);
    serve(base + release.version + ".json.sig", release.signature);
    serve(base + release.file_name, release.package);
}

std::vector<LoggedRequest> TestServer::requests() const {
    // The copy is made under the lock, so the caller gets a snapshot that later requests do not
    // change.
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> TestServer::request_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : requests()) paths.push_back(request.path);
    return paths;
}

void TestServer::pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Waiting releases mutex_, so other requests are still logged and routed. The predicate
    // ignores spurious wake-ups and returns at once when the server is already stopping.
    stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// caller owns the returned descriptor and must close it.
static int bound_socket(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

SilentListener::SilentListener() {
    socket_ = bound_socket(port_);
    // Nothing calls accept(): the kernel completes the handshakes itself, so clients connect and
    // then wait for an answer.
    if (listen(socket_, 16) != 0) throw std::runtime_error("listen");
}

SilentListener::~SilentListener() {
    close(socket_);
}

// The port is not reserved once closed, so another process may take it before the caller does.
int unused_port() {
    int port = 0;
    int fd = bound_socket(port);
    close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try needs a new socket, since one whose connect failed cannot be reused portably.
        // SOCK_CLOEXEC keeps it out of programs started meanwhile.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_free_port(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Lets the bind succeed over connections left in TIME_WAIT, while a listening socket still
        // makes it fail.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(port);
        bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (free) return true;
        // Checked after the attempt, so even a zero limit tries once, unlike wait_for_port.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace zorvan::test
