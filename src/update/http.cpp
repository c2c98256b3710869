#include "update/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/platform.hpp"

namespace zorvan::update {

namespace {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + platform::to_utf8(file));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + platform::to_utf8(file));
    return text.str();
}

// One GET's state, seen by curl's callbacks only while curl_easy_perform runs.
struct Call {
    CURL* handle = nullptr;
    ResponseSink* sink = nullptr;
    std::size_t piece = 0;  // largest piece for the sink; 0: as curl hands them over
    bool told_status = false;
    // An exception must not cross curl's C frames; it is thrown again once curl has returned.
    std::exception_ptr thrown;

    bool tell_status() {
        if (told_status) return true;
        told_status = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return sink->status(status);
    }

    bool tell_body(const char* bytes, std::size_t count) {
        if (!tell_status()) return false;
        const std::size_t piece_size = piece ? piece : count;
        for (std::size_t offset = 0; offset < count; offset += piece_size) {
            if (!sink->body(std::string_view(bytes + offset, std::min(piece_size, count - offset))))
                return false;
        }
        return true;
    }
};

size_t on_header(char* bytes, size_t, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    bool blank = (count == 2 && bytes[0] == '\r' && bytes[1] == '\n') || (count == 1 && bytes[0] == '\n');
    if (!blank || call->told_status) return count;
    long status = 0;
    curl_easy_getinfo(call->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return count;  // an interim answer; the final one follows
    try {
        return call->tell_status() ? count : 0;
    } catch (...) {
        call->thrown = std::current_exception();
        return 0;
    }
}

size_t on_body(char* bytes, size_t, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    try {
        return call->tell_body(bytes, count) ? count : 0;
    } catch (...) {
        call->thrown = std::current_exception();
        return 0;
    }
}

class LimitedBody final : public ResponseSink {
public:
    explicit LimitedBody(std::size_t limit) : limit_(limit) {}

    TransferLimits limits() const override {
        return TransferLimits{std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT), {}, 0};
    }
    bool status(long) override { return true; }
    bool body(std::string_view bytes) override {
        std::size_t room = limit_ - data_.size();
        if (bytes.size() <= room) {
            data_.append(bytes);
            return true;
        }
        // Keep exactly one byte past the limit, then stop the transfer.
        data_.append(bytes.substr(0, room + 1));
        over_ = true;
        return false;
    }

    bool over() const { return over_; }
    std::string take() { return std::move(data_); }

private:
    std::string data_;
    std::size_t limit_;
    bool over_ = false;
};

// What Windows users expect: the system's root store beside the extra roots (curl with OpenSSL loads
// both), and the system proxy for the origin where no proxy variable is set (curl reads those itself).
bool use_system_network_settings(CURL* handle, const std::string& origin) {
    bool ok = true;
#ifdef _WIN32
    ok = curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
#endif
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(name);
        if (value && *value) return ok;
    }
    if (const auto proxy = platform::system_proxy(origin + "/"))
        ok = ok && curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK;
    return ok;
}

}  // namespace

void initialize_http() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void HttpClient::HandleCloser::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpClient::HttpClient(std::string origin, std::string updates_path, std::chrono::seconds wait_limit)
    : handle_(curl_easy_init()),
      origin_(std::move(origin)),
      updates_address_(origin_ + updates_path),
      wait_limit_(wait_limit) {}

HttpClient::~HttpClient() = default;

GetEnd HttpClient::get(const std::string& address, ResponseSink& sink) {
    CURL* handle = static_cast<CURL*>(handle_.get());
    const TransferLimits limits = sink.limits();
    Call call;
    call.handle = handle;
    call.sink = &sink;
    call.piece = limits.receive_buffer;
    char error[CURL_ERROR_SIZE] = {};

    // Every per-request setting, so nothing a previous request chose carries over.
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.longest_silence.count() > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.longest_silence.count()));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(limits.receive_buffer));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &call);
    const CURLcode code = curl_easy_perform(handle);
    GetEnd end;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &end.status);
    // The handle outlives this frame: it must keep no pointer into it.
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (call.thrown) std::rethrow_exception(call.thrown);

    end.completed = code == CURLE_OK;
    if (!end.completed) {
        end.error = curl_easy_strerror(code);
        end.detail = error[0] ? error : end.error;
    }
    return end;
}

std::expected<HttpClientHandle, std::string> build_http_client(const LauncherContext& context) {
    HttpClientHandle client(
        new HttpClient(context.api_origin, context.updates_path, context.download_stall_limit));
    if (!client->handle_) return std::unexpected("cannot create a curl handle");
    CURL* handle = static_cast<CURL*>(client->handle_.get());

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(CONNECT_TIMEOUT.count()));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's CONNECT answer must not be mistaken for the server's headers.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!context.user_agent.empty()) set(CURLOPT_USERAGENT, context.user_agent.c_str());
    if (!ok || !use_system_network_settings(handle, context.api_origin))
        return std::unexpected("curl rejected the client settings");

    // With the platform's hashed root folder OpenSSL reads only the issuer a handshake needs; a bundle
    // file is parsed root by root on every handshake (about 40 ms for Debian's 145 roots).
    char* root_folder = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &root_folder) == CURLE_OK && root_folder) {
        if (!context.ca_bundle.empty()) {
            std::ifstream probe(context.ca_bundle, std::ios::binary);
            if (!probe) return std::unexpected("cannot open " + platform::to_utf8(context.ca_bundle));
        }
        // curl hands the name to OpenSSL, which takes UTF-8 on every system.
        const std::string extra = platform::to_utf8(context.ca_bundle);
        if (curl_easy_setopt(handle, CURLOPT_CAINFO, extra.empty() ? nullptr : extra.c_str()) != CURLE_OK)
            return std::unexpected("curl rejected the trust roots");
        return client;
    }
    if (!context.ca_bundle.empty()) {
        // A blob replaces curl's default bundle file, so the platform's roots go in first.
        auto extra = read_text_file(context.ca_bundle);
        if (!extra) return std::unexpected(extra.error());
        std::string roots;
        char* default_file = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_file) == CURLE_OK && default_file) {
            if (auto system = read_text_file(default_file)) roots = std::move(*system);
        }
        if (!roots.empty() && roots.back() != '\n') roots += '\n';
        roots += *extra;
        curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
        if (curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
            return std::unexpected("curl rejected the trust roots");
    }
    return client;
}

Result<std::string> get_limited(HttpClient& client, const std::string& address, std::size_t limit) {
    LimitedBody body(limit);
    const GetEnd end = client.get(address, body);
    if (end.status >= 400 && end.status <= 599) return fail(REACH, "status " + std::to_string(end.status));
    if (body.over()) return fail(VERIFY, "body over " + std::to_string(limit) + " bytes");
    if (!end.completed) return fail(REACH, end.detail);
    return body.take();
}

}  // namespace zorvan::update
