// Serves a folder over HTTPS on 127.0.0.1 with the fixture certificate, for trying the launcher by
// hand: zorvan_test_server FOLDER [PORT]. FOLDER/v1/version, FOLDER/updates/windows/... and so on.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include "test_support.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [PORT]\n", argv[0]);
        return 2;
    }
    const int port = argc > 2 ? std::atoi(argv[2]) : 48443;
    auto dir = zorvan::test::fixtures_dir();
    httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server.key").c_str());
    if (!server.is_valid() || !server.set_mount_point("/", argv[1])) {
        std::fprintf(stderr, "cannot serve %s\n", argv[1]);
        return 1;
    }
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        std::printf("%d %s %s\n", response.status, request.method.c_str(), request.path.c_str());
        std::fflush(stdout);
    });
    std::printf("serving %s on https://127.0.0.1:%d\n", argv[1], port);
    std::fflush(stdout);
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
