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

}  // namespace
