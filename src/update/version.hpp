#pragma once
// The server's version endpoint and its document.
#include <expected>
#include <string>
#include <string_view>

#include "framework/semver.hpp"
#include "update/http.hpp"
#include "update/sentences.hpp"

namespace zorvan::update {

inline constexpr std::string_view VERSION_PATH = "/v1/version";

// {"version": "MAJOR.MINOR.PATCH", ...}: digits and dots only, no leading zeros, each part fits
// in 64 bits. REACH for anything else.
std::expected<framework::SemVer, Sentence> parse_version_document(std::string_view body,
                                                                  std::string* reason = nullptr);

// REACH or VERIFY (a document over 4,096 bytes), passed through from the request.
std::expected<framework::SemVer, Sentence> fetch_server_version(HttpClient& client, std::string* reason = nullptr);

// MAJOR.MINOR.PATCH in decimal.
std::string version_text(const framework::SemVer& version);

}  // namespace zorvan::update
