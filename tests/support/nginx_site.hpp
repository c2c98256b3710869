#pragma once
// nginx for the end-to-end tests, serving with the site configuration the repository ships
// (docs/nginx/zorvan.conf), only its address, certificate and root replaced.
#include <filesystem>
#include <string>

namespace zorvan::test {

namespace fs = std::filesystem;

// Writes PREFIX/nginx.conf (nginx's own files under PREFIX, access log PREFIX/access.log in
// `log_format`, or nginx's default when empty) and the site beside it; returns nginx.conf's path.
// Throws when the shipped site no longer holds one of the lines replaced.
fs::path write_nginx_config(const fs::path& prefix, const fs::path& www, int port,
                            const std::string& log_format = "");

// The nginx program, or empty when it is not installed.
fs::path nginx_program();

}  // namespace zorvan::test
