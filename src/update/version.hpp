#pragma once
// The server's version endpoint and its document.
#include <string_view>

#include "framework/semver.hpp"
#include "update/failure.hpp"
#include "update/http.hpp"

namespace zorvan::update {

inline constexpr std::string_view VERSION_PATH = "/v1/version";

// {"version": "MAJOR.MINOR.PATCH", ...}: digits and dots only, no leading zeros, each part fits
// in 64 bits. REACH for anything else.
Result<framework::SemVer> parse_version_document(std::string_view body);

// REACH or VERIFY (a document over 4,096 bytes), passed through from the request.
Result<framework::SemVer> fetch_server_version(HttpClient& client);

}  // namespace zorvan::update
