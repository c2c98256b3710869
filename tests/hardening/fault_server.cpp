#include "fault_server.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvan::test {

namespace {

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

void set_timeouts(int socket, std::chrono::seconds limit) {
    timeval value{static_cast<time_t>(limit.count()), 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

bool FaultConnection::send(std::string_view bytes) {
    if (closed_) return false;
    while (!bytes.empty()) {
        long sent = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool FaultConnection::send_head(int status, std::optional<std::size_t> content_length,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return send(head);
}

void FaultConnection::reset() {
    if (closed_) return;
    linger abortive{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    if (tls_) {
        SSL_free(tls_);  // no close_notify: the reset is all the peer gets
        tls_ = nullptr;
    }
    close(socket_);
    closed_ = true;
}

void FaultConnection::silence(std::chrono::milliseconds limit) {
    std::unique_lock lock(server_.mutex_);
    server_.stopping_cv_.wait_for(lock, limit, [this] { return server_.stopping_.load(); });
}

FaultServer::FaultServer(std::optional<std::filesystem::path> certificate, std::optional<std::filesystem::path> key) {
    // A client that goes away mid-answer must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (certificate) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certificate->c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, key->c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load " + certificate->string());
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    stop_listening();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& thread : threads) thread.join();
    if (tls_) SSL_CTX_free(tls_);
}

void FaultServer::on(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
}

void FaultServer::serve(const std::string& path, std::string body, int status) {
    on(path, [body = std::move(body), status](FaultConnection& connection) {
        if (connection.send_head(status, body.size())) connection.send(body);
    });
}

void FaultServer::stop_listening() {
    // On Linux this ends the listening state at once: new connections are refused, and the
    // accept loop wakes up.
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
}

std::vector<std::string> FaultServer::request_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

void FaultServer::accept_loop() {
    for (;;) {
        int socket = accept(listener_, nullptr, nullptr);
        if (socket < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(socket);
            break;
        }
        connections_.emplace_back([this, socket] { handle(socket); });
    }
    std::lock_guard lock(mutex_);
    close(listener_);
    listener_ = -1;
}

void FaultServer::handle(int socket) {
    set_timeouts(socket, std::chrono::seconds(5));
    SSL* tls = nullptr;
    if (tls_) {
        tls = SSL_new(tls_);
        SSL_set_fd(tls, socket);
        if (SSL_accept(tls) != 1) {  // the client refused our certificate, or spoke no TLS
            SSL_free(tls);
            close(socket);
            return;
        }
    }
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        long got = tls ? SSL_read(tls, buffer, sizeof buffer) : recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    FaultConnection connection(*this, socket, tls);
    std::string path;
    if (request.starts_with("GET ")) path = request.substr(4, request.find(' ', 4) - 4);
    Script script;
    {
        std::lock_guard lock(mutex_);
        if (!path.empty()) paths_.push_back(path);
        if (auto found = scripts_.find(path); found != scripts_.end()) script = found->second;
    }
    if (!path.empty()) {
        if (script) {
            script(connection);
        } else {
            connection.send_head(404, 0);
        }
    }
    if (!connection.closed_) {
        if (tls) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
        close(socket);
    }
}

}  // namespace zorvan::test
