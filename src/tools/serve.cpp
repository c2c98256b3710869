// serve: a small HTTPS file server for development and the demo. It serves one folder read-only.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* SERVE_HELP =
    "Usage: zorvan-release serve --root DIR --port N --cert PEM --key PEM [--host ADDRESS]\n"
    "                            [--limit-rate BYTES_PER_SECOND]\n"
    "\n"
    "Serves the files under DIR over HTTPS (GET, and HEAD for the same headers without the body;\n"
    "anything else is refused with 405; paths outside DIR, folders and missing files give 404). Binds 127.0.0.1 unless --host says otherwise;\n"
    "port 0 picks a free port. Prints the origin (https://ADDRESS:PORT) on standard output once it\n"
    "listens, logs one line per request on standard error, and stops on SIGINT or SIGTERM.\n"
    "--limit-rate paces every answer, so a download can be watched on a fast machine.\n";

constexpr std::size_t CHUNK = 256 * 1024;

// Control bytes in a request path would otherwise reach the terminal.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return out;
}

// The file under `root` that `request_path` names, or nullopt. `root` is canonical.
std::optional<fs::path> resolve(const fs::path& root, const std::string& request_path) {
    // Only files are served, so a name ending in "/" never names one.
    if (request_path.empty() || request_path[0] != '/' || request_path.back() == '/') return std::nullopt;
    if (request_path.find('\0') != std::string::npos || request_path.find('\\') != std::string::npos)
        return std::nullopt;
    fs::path relative;
    std::size_t start = 1;
    while (start <= request_path.size()) {
        std::size_t end = request_path.find('/', start);
        if (end == std::string::npos) end = request_path.size();
        std::string_view part(request_path.data() + start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") relative /= platform::path_from_utf8(part);
        start = end + 1;
    }
    std::error_code error;
    // Links are resolved, so one pointing out of the root is caught by the prefix test.
    fs::path path = fs::canonical(root / relative, error);
    if (error) return std::nullopt;
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (root_end != root.end()) return std::nullopt;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::string content_type(const fs::path& path) {
    if (path.extension() == ".json" || path.filename() == "version") return "application/json";
    return "application/octet-stream";
}

}  // namespace

int command_serve(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"root", "port", "cert", "key", "host", "limit-rate"});
    if (a.help) {
        std::fputs(SERVE_HELP, stdout);
        return EXIT_OK;
    }
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    std::error_code error;
    const fs::path root = fs::canonical(a.require_path("root"), error);
    if (error || !fs::is_directory(root)) io_error("no such folder: " + a.require("root"));
    const std::string port_text = a.require("port");
    int port = -1;
    try {
        std::size_t used = 0;
        port = std::stoi(port_text, &used);
        if (used != port_text.size()) port = -1;
    } catch (const std::exception&) {
    }
    if (port < 0 || port > 65535) usage_error("--port must be a number from 0 to 65535");
    const std::string host = a.get("host").value_or("127.0.0.1");
    std::uint64_t rate = 0;
    if (auto text = a.get("limit-rate")) {
        std::size_t used = 0;
        try {
            rate = std::stoull(*text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text->size() || rate == 0)
            usage_error("--limit-rate must be a positive number of bytes");
    }
    const std::string cert = a.require("cert");
    const std::string key = a.require("key");

    // Before the server's threads exist, so the stop request reaches this thread only.
    platform::prepare_stop_wait();

    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) io_error("cannot load the certificate " + cert + " or the key " + key);

    // Rebinding over connections left in TIME_WAIT is fine; sharing the port with another
    // listener (the library's default, SO_REUSEPORT) is not.
    server.set_socket_options(
        [](socket_t socket) { platform::allow_address_reuse(static_cast<std::intptr_t>(socket)); });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        std::fprintf(stderr, "%s %s %s %d\n", request.remote_addr.c_str(), printable(request.method).c_str(),
                     printable(request.path).c_str(), response.status);
    });
    // The library routes HEAD here too and sends no body for it: CDN health checks and `curl -I`.
    server.Get(".*", [root, rate](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            return;
        }
        auto path = resolve(root, request.path);
        std::error_code size_error;
        std::uintmax_t size = path ? fs::file_size(*path, size_error) : 0;
        auto file = path && !size_error ? std::make_shared<std::ifstream>(*path, std::ios::binary) : nullptr;
        if (!file || !*file) {
            response.status = 404;
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        response.set_content_provider(
            static_cast<std::size_t>(size), content_type(*path),
            [file, rate, started](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t chunk = std::min(length, CHUNK);
                if (rate) chunk = std::min<std::size_t>(chunk, std::max<std::uint64_t>(rate / 20, 1));
                std::vector<char> buffer(chunk);
                file->clear();
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                std::streamsize got = file->gcount();
                // A file that shrank under us ends the answer rather than sending a short body.
                if (got <= 0) return false;
                if (rate) {
                    // Paced from the first byte, so the whole answer keeps to the rate.
                    auto due = started + std::chrono::microseconds(
                                             (offset + static_cast<std::uint64_t>(got)) * 1000000 / rate);
                    std::this_thread::sleep_until(due);
                }
                return sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
    });
    auto refuse = [](const httplib::Request&, httplib::Response& response) {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
    };
    server.Post(".*", refuse);
    server.Put(".*", refuse);
    server.Patch(".*", refuse);
    server.Delete(".*", refuse);
    server.Options(".*", refuse);

    if (port == 0) {
        port = server.bind_to_any_port(host);
        if (port < 0) io_error("cannot listen on " + host);
    } else if (!server.bind_to_port(host, port)) {
        io_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    const std::string origin = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                               ":" + std::to_string(port);
    std::printf("%s\n", origin.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "serving %s at %s\n", platform::to_utf8(root).c_str(), origin.c_str());

    std::thread listener([&server] {
        server.listen_after_bind();
        // Wakes the waiting thread when the server ends on its own.
        platform::request_stop();
    });
    platform::wait_for_stop();
    server.stop();
    listener.join();
    std::fprintf(stderr, "stopped\n");
    return EXIT_OK;
}

}  // namespace zorvan::tools
