#pragma once
// The attempt's HTTP client and the limited GET for small documents.
// One client per attempt, used only on the update worker thread; every request goes through the
// same easy handle so the connection to the API origin is kept and reused.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "update/context.hpp"
#include "update/sentences.hpp"

namespace zorvan::update {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{8};
inline constexpr std::chrono::seconds CLIENT_TIMEOUT{1800};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

inline constexpr std::size_t VERSION_LIMIT = 4096;
inline constexpr std::size_t MANIFEST_LIMIT = 2097152;
inline constexpr std::size_t SIGNATURE_LIMIT = 64;

class HttpClient {
public:
    HttpClient(CURL* handle, std::string origin, std::chrono::seconds wait_limit);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURL* handle() const { return handle_; }
    const std::string& origin() const { return origin_; }
    // Longest wait for an answer or for each read, for requests without a limit of their own.
    std::chrono::seconds wait_limit() const { return wait_limit_; }
    // Resets the per-request settings a previous request on this handle may have left behind.
    void prepare(const std::string& address);
    // Drops the callbacks and their data once a request has ended.
    void release_callbacks();

private:
    CURL* handle_;
    std::string origin_;
    std::chrono::seconds wait_limit_;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

// Connect limit, no redirects, HTTP/1.1, the platform's roots plus the context's extra bundle,
// proxies from the environment, no headers of our own. The text says why it failed.
std::expected<HttpClientHandle, std::string> build_http_client(const LauncherContext& context);

// GET with a 10 s limit for the whole request; 400-599 fails; at most limit + 1 bytes are read.
// REACH for a failed request, VERIFY for a body over the limit.
std::expected<std::string, Sentence> get_limited(HttpClient& client, const std::string& address,
                                                 std::size_t limit, std::string* reason = nullptr);

}  // namespace zorvan::update
