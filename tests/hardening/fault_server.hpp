#pragma once
// A small HTTP server on a raw socket, with or without TLS, that can misbehave in ways a real
// server library will not: reset the connection in the middle of a body, close early, go silent
// after the headers, or send a body that never ends. One request per connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace zorvan::test {

class FaultServer;

// One accepted connection, after its request has been read.
class FaultConnection {
public:
    // False once the peer is gone.
    bool send(std::string_view bytes);
    // Answer head with the status, Content-Length when given, and Connection: close.
    bool send_head(int status, std::optional<std::size_t> content_length,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Abortive close: the peer sees a TCP reset, not the end of the stream.
    void reset();
    // Waits up to `limit`, or until the server stops, without sending anything.
    void silence(std::chrono::milliseconds limit);

private:
    friend class FaultServer;
    FaultConnection(FaultServer& server, int socket, SSL* tls) : server_(server), socket_(socket), tls_(tls) {}
    FaultServer& server_;
    int socket_;
    SSL* tls_;
    bool closed_ = false;
};

class FaultServer {
public:
    // With a certificate chain and key: TLS. Without: plain TCP.
    FaultServer(std::optional<std::filesystem::path> certificate = std::nullopt,
                std::optional<std::filesystem::path> key = std::nullopt);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    using Script = std::function<void(FaultConnection&)>;
    // What happens after a GET of exactly `path`; paths without a script get a 404.
    void on(const std::string& path, Script script);
    // A complete, well-formed answer.
    void serve(const std::string& path, std::string body, int status = 200);
    // Stops accepting: later connections are refused. Connections already open go on.
    void stop_listening();

    std::vector<std::string> request_paths() const;

private:
    friend class FaultConnection;
    void accept_loop();
    void handle(int socket);

    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    std::map<std::string, Script> scripts_;
    std::vector<std::string> paths_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace zorvan::test
