#pragma once
// The attempt's HTTP client and the limited GET for small documents.
// One client per attempt, used only on the update worker thread; every request goes through the
// same easy handle so the connection to the API origin is kept and reused. The handle and its
// options never leave http.cpp: callers hand each GET a sink.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "update/context.hpp"
#include "update/failure.hpp"

namespace zorvan::update {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{8};
inline constexpr std::chrono::seconds CLIENT_TIMEOUT{1800};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

inline constexpr std::size_t VERSION_LIMIT = 4096;
inline constexpr std::size_t MANIFEST_LIMIT = 2097152;
inline constexpr std::size_t SIGNATURE_LIMIT = 64;

// Once in main, before any thread exists, as libcurl requires.
void initialize_http();

// What one request may take; zero means no limit of that kind.
struct TransferLimits {
    std::chrono::milliseconds whole_request{0};
    std::chrono::seconds longest_silence{0};  // below one byte a second for this long ends it
    std::size_t receive_buffer = 0;           // largest piece handed to `body`; 0: the library's own
};

// Where one GET's answer goes. Called only from inside HttpClient::get, on its caller's thread.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual TransferLimits limits() const = 0;
    // The final answer's headers are complete (interim 1xx answers are skipped). False stops the transfer.
    virtual bool status(long code) = 0;
    // The next piece of the body, at most `receive_buffer` bytes when that is set. False stops the transfer.
    virtual bool body(std::string_view bytes) = 0;
};

// How a GET ended, beside what the sink was told.
struct GetEnd {
    bool completed = false;  // the whole answer arrived and the sink took all of it
    long status = 0;         // the last status line read, 0 when none was
    std::string error;       // when not completed: the library's text for the failure
    std::string detail;      // when not completed: its message about this transfer, else `error`
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& origin() const { return origin_; }
    // The origin's release folder for this platform, ending in "/".
    const std::string& updates_address() const { return updates_address_; }
    // Longest wait for an answer or for each read, for requests without a limit of their own.
    std::chrono::seconds wait_limit() const { return wait_limit_; }

    // GET `address` into `sink`. No callback or pointer into this call outlives it; an exception
    // from the sink comes out of here once the handle has let go of the call.
    GetEnd get(const std::string& address, ResponseSink& sink);

private:
    struct HandleCloser {
        void operator()(void* handle) const;
    };

    HttpClient(std::string origin, std::string updates_path, std::chrono::seconds wait_limit);
    friend std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(const LauncherContext&);

    std::unique_ptr<void, HandleCloser> handle_;
    std::string origin_;
    std::string updates_address_;
    std::chrono::seconds wait_limit_;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

// Connect limit, no redirects, HTTP/1.1, the platform's roots plus the context's extra bundle,
// proxies from the environment, the context's User-Agent and no other header of our own. The text says why it failed.
std::expected<HttpClientHandle, std::string> build_http_client(const LauncherContext& context);

// GET with a 10 s limit for the whole request; 400-599 fails; at most limit + 1 bytes are read.
// REACH for a failed request, VERIFY for a body over the limit.
Result<std::string> get_limited(HttpClient& client, const std::string& address, std::size_t limit);

}  // namespace zorvan::update
