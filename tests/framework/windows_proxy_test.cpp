#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace {

struct ProxyCase {
    const char* list;
    std::optional<std::string> expected;
};

TEST(WindowsProxyList, GivesTheHttpsProxyAsACurlUrl) {
    const ProxyCase cases[] = {
        {"", std::nullopt},
        {"proxy.example:8080", "http://proxy.example:8080"},
        {"http=plain:80;https=secure:443", "http://secure:443"},
        {"HTTPS=secure:443 ftp=files:21", "http://secure:443"},
        {"every:3128;https=secure:443", "http://secure:443"},
        {"https=https://tls-proxy:443", "https://tls-proxy:443"},
        {"http=plain:80", std::nullopt},
        {"socks=socks:1080", std::nullopt},
        {"https=;every:3128", "http://every:3128"},
        {" ; ;", std::nullopt},
    };
    for (const ProxyCase& c : cases)
        EXPECT_EQ(zorvan::platform::proxy_from_windows_list(c.list), c.expected) << '"' << c.list << '"';
}

// A proxy script's answer as WinHTTP gives it: the first entry is used, DIRECT is none.
TEST(WindowsProxyScriptAnswer, UsesTheFirstEntryAndDirectMeansNone) {
    const ProxyCase cases[] = {
        {"", std::nullopt},
        {"DIRECT", std::nullopt},
        {"direct", std::nullopt},
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"first:3128;second:8080", "http://first:3128"},
        {" first:3128 ; second:8080", "http://first:3128"},
        {"first:3128;DIRECT", "http://first:3128"},
        {"DIRECT;second:8080", std::nullopt},
        {"https://tls-proxy:443", "https://tls-proxy:443"},
        {"http=plain:80;https=secure:443", "http://secure:443"},
        {"http=plain:80", std::nullopt},
    };
    for (const ProxyCase& c : cases)
        EXPECT_EQ(zorvan::platform::proxy_from_script_answer(c.list), c.expected) << '"' << c.list << '"';
}

struct BypassCase {
    const char* list;
    const char* url;
    bool bypassed;
};

TEST(WindowsProxyBypass, MatchesHostsAsInternetOptionsDoes) {
    const BypassCase cases[] = {
        {"", "https://api.example/", false},
        // Names without a dot are the local network's.
        {"<local>", "https://localhost:48443/", true},
        {"<LOCAL>", "https://intranet/", true},
        {"<local>", "https://api.example/", false},
        {"<local>", "https://10.0.0.1/", false},
        {"<local>", "https://[::1]:8443/", false},
        // Exact names and wildcards, letter case aside.
        {"api.example", "https://API.Example/v1", true},
        {"api.example", "https://cdn.api.example/", false},
        {"*.example", "https://api.example/", true},
        {"*.example", "https://example/", false},
        {"10.*", "https://10.1.2.3:8443/", true},
        {"10.*", "https://110.1.2.3/", false},
        {"*api*", "https://my-api-host.example/", true},
        {"*", "https://anything.example/", true},
        // Every entry is looked at, whichever separator.
        {"one.example; two.example;<local>", "https://two.example/", true},
        {"one.example two.example", "https://two.example/", true},
        {";;", "https://two.example/", false},
        // A scheme or a port narrows the entry; the scheme's default port counts.
        {"https://api.example", "https://api.example/", true},
        {"http://api.example", "https://api.example/", false},
        {"api.example:8443", "https://api.example:8443/", true},
        {"api.example:8443", "https://api.example/", false},
        {"api.example:443", "https://api.example/", true},
        {"https://*.example:443", "https://api.example/", true},
        // IPv6 literals with and without their port; credentials are not the host.
        {"[::1]", "https://[::1]:8443/", true},
        {"[::1]:8443", "https://[::1]:8443/", true},
        {"::1", "https://[::1]/", true},
        {"api.example", "https://user:secret@api.example/", true},
        {"user", "https://user@api.example/", false},
        // Not a URL: nothing to match.
        {"*", "api.example", false},
    };
    for (const BypassCase& c : cases)
        EXPECT_EQ(zorvan::platform::proxy_bypassed(c.list, c.url), c.bypassed) << '"' << c.list << "\" "
                                                                               << c.url;
}

}  // namespace
