#include "update/http.hpp"

#include <cstdlib>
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

struct LimitedBody {
    std::string data;
    std::size_t limit = 0;
    bool over = false;
};

size_t write_limited(char* bytes, size_t, size_t count, void* user) {
    auto* body = static_cast<LimitedBody*>(user);
    std::size_t room = body->limit - body->data.size();
    if (count <= room) {
        body->data.append(bytes, count);
        return count;
    }
    // Keep exactly one byte past the limit, then stop the transfer.
    body->data.append(bytes, room + 1);
    body->over = true;
    return 0;
}

// What Windows users expect: the system's root store beside the extra roots (curl with OpenSSL loads
// both), and the system proxy where no proxy variable is set (curl reads those itself).
bool use_system_network_settings(CURL* handle) {
    bool ok = true;
#ifdef _WIN32
    ok = curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
#endif
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        const char* value = std::getenv(name);
        if (value && *value) return ok;
    }
    if (const auto proxy = platform::system_proxy())
        ok = ok && curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK;
    return ok;
}

}  // namespace

HttpClient::HttpClient(CURL* handle, std::string origin, std::chrono::seconds wait_limit)
    : handle_(handle), origin_(std::move(origin)), wait_limit_(wait_limit) {}

HttpClient::~HttpClient() {
    curl_easy_cleanup(handle_);
}

void HttpClient::prepare(const std::string& address) {
    curl_easy_setopt(handle_, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 0L);
    release_callbacks();
}

void HttpClient::release_callbacks() {
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
}

std::expected<HttpClientHandle, std::string> build_http_client(const LauncherContext& context) {
    CURL* handle = curl_easy_init();
    if (!handle) return std::unexpected("cannot create a curl handle");
    auto client = std::make_shared<HttpClient>(handle, context.api_origin, context.download_stall_limit);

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
    if (!ok || !use_system_network_settings(handle))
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

std::expected<std::string, Sentence> get_limited(HttpClient& client, const std::string& address,
                                                 std::size_t limit, std::string* reason) {
    CURL* handle = client.handle();
    client.prepare(address);
    LimitedBody body;
    body.limit = limit;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(REQUEST_TIMEOUT.count() * 1000));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_limited);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    client.release_callbacks();

    if (status >= 400 && status <= 599) {
        if (reason) *reason = "status " + std::to_string(status);
        return std::unexpected(REACH);
    }
    if (body.over) {
        if (reason) *reason = "body over " + std::to_string(limit) + " bytes";
        return std::unexpected(VERIFY);
    }
    if (code != CURLE_OK) {
        if (reason) *reason = error[0] ? error : curl_easy_strerror(code);
        return std::unexpected(REACH);
    }
    return std::move(body.data);
}

}  // namespace zorvan::update
