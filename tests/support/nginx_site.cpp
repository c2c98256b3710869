/*
 * Builds a private nginx setup from the shipped site file. write_nginx_config loads that text, has
 * replace_once swap the address, certificate, key and root, and saves it beside a main
 * configuration that includes it.
 */
#include "nginx_site.hpp"

#include <stdexcept>

#include "files.hpp"

namespace zorvan::test {

namespace {

// Throws on no match or several, so a change in the shipped file stops the test instead of leaving
// nginx with an original value. The second search starts one character later, so overlapping
// matches count too.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("the shipped nginx site does not hold exactly one '" + from + "'");
    text.replace(at, from.size(), to);
}

}  // namespace

fs::path write_nginx_config(const fs::path& prefix, const fs::path& www, int port, const std::string& log_format) {
    std::string site = read_file(ZORVAN_NGINX_SITE);
    replace_once(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
    replace_once(site, "/etc/ssl/zorvan/fullchain.pem", (fixtures_dir() / "server.pem").string());
    replace_once(site, "/etc/ssl/zorvan/privkey.pem", (fixtures_dir() / "server.key").string());
    replace_once(site, "root /srv/zorvan;", "root " + www.string() + ";");
    fs::create_directories(prefix);
    write_file(prefix / "zorvan-site.conf", site);

    const std::string d = prefix.string();
    // One process, so nothing outlives the test's child (a killed master would leave its workers).
    std::string config = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                         "/error.log info;\n";
    config += "events { worker_connections 64; }\nhttp {\n";
    // nginx looks up the format name while parsing access_log, so the definition comes first. The
    // format sits in single quotes and must not contain one itself.
    if (!log_format.empty()) config += "  log_format test '" + log_format + "';\n";
    config += "  access_log " + d + "/access.log" + (log_format.empty() ? "" : " test") + ";\n";
    // The built-in temporary paths may not be writable for an ordinary user.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += std::string("  ") + kind + "_temp_path " + d + "/" + kind + ";\n";
    config += "  include " + d + "/zorvan-site.conf;\n}\n";
    write_file(prefix / "nginx.conf", config);
    return prefix / "nginx.conf";
}

// Looks in two fixed places, not in PATH.
fs::path nginx_program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (fs::exists(candidate)) return candidate;
    return {};
}

}  // namespace zorvan::test
