// The current user's proxy on Windows, as browsers there find it: the automatically detected (WPAD)
// or configured (PAC) script's answer for the URL, else the manual proxy with its bypass list.
// windows.h (lean, without min/max) comes with the text converters; winhttp.h needs it first.
#include "platform/win32_text.hpp"
// After windows.h.
#include <winhttp.h>

#include "platform/platform.hpp"

namespace zorvan::platform {

namespace {

// Detection and the script's download each wait this long at most per step (name, connection,
// sending, answer), so finding the proxy stays well inside the first request's own limits.
constexpr int DETECTION_STEP_MS = 1500;

using win32::narrow;
using win32::widen;

// The strings WinHTTP hands over are the caller's to free.
struct UserSettings {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    UserSettings() = default;
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;
    ~UserSettings() {
        for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
            if (text) GlobalFree(text);
    }
};

struct ScriptAnswer {
    WINHTTP_PROXY_INFO info{};
    ScriptAnswer() = default;
    ScriptAnswer(const ScriptAnswer&) = delete;
    ScriptAnswer& operator=(const ScriptAnswer&) = delete;
    ~ScriptAnswer() {
        for (wchar_t* text : {info.lpszProxy, info.lpszProxyBypass})
            if (text) GlobalFree(text);
    }
};

struct Session {
    HINTERNET handle = nullptr;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

// What a proxy script says for `url`: nullopt when no script was found or it could not be run (the
// manual settings apply then); inside, the proxy URL or nullopt for a direct connection.
std::optional<std::optional<std::string>> script_proxy(HINTERNET session, const std::wstring& url,
                                                       DWORD flags, const wchar_t* script_url,
                                                       std::string_view target) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT)
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = script_url;
    ScriptAnswer answer;
    BOOL found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &answer.info);
    // As Windows' own guidance has it: sign in to the script's server only when it asks.
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &answer.info);
    }
    if (!found) return std::nullopt;
    if (answer.info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || !answer.info.lpszProxy)
        return std::optional<std::string>();
    if (answer.info.lpszProxyBypass && proxy_bypassed(narrow(answer.info.lpszProxyBypass), target))
        return std::optional<std::string>();
    return proxy_from_script_answer(narrow(answer.info.lpszProxy));
}

}  // namespace

std::optional<std::string> system_proxy(std::string_view url) {
    UserSettings settings;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) return std::nullopt;
    const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config = settings.config;
    const bool script_given = config.lpszAutoConfigUrl && *config.lpszAutoConfigUrl;

    if (config.fAutoDetect || script_given) {
        Session session;
        session.handle = WinHttpOpen(L"Zorvan", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
        if (session.handle &&
            WinHttpSetTimeouts(session.handle, DETECTION_STEP_MS, DETECTION_STEP_MS, DETECTION_STEP_MS,
                               DETECTION_STEP_MS)) {
            const std::wstring wide_url = widen(url);
            // Detection comes first, as in the settings dialog; the configured script when it finds
            // none.
            if (config.fAutoDetect) {
                if (auto answer = script_proxy(session.handle, wide_url, WINHTTP_AUTOPROXY_AUTO_DETECT,
                                               nullptr, url))
                    return *answer;
            }
            if (script_given) {
                if (auto answer = script_proxy(session.handle, wide_url, WINHTTP_AUTOPROXY_CONFIG_URL,
                                               config.lpszAutoConfigUrl, url))
                    return *answer;
            }
        }
    }

    if (!config.lpszProxy) return std::nullopt;
    if (config.lpszProxyBypass && proxy_bypassed(narrow(config.lpszProxyBypass), url)) return std::nullopt;
    return proxy_from_windows_list(narrow(config.lpszProxy));
}

}  // namespace zorvan::platform
