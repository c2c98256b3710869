#pragma once
// Shared helpers for the test suites: temporary installations, signed releases, packages, tree
// hashes, an in-process HTTPS server with a request log, and running programs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zorvan::test {

namespace fs = std::filesystem;

// tests/fixtures
fs::path fixtures_dir();
std::string read_file(const fs::path& file);
void write_file(const fs::path& file, std::string_view content, bool executable = false);

// A fresh folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- installations ----------------------------------------------------------------------------

struct InstallationOptions {
    std::string version = "1.4.0";
    std::string id = "ZorvanTest";
    bool portable = true;
    bool game = true;
    fs::path launcher_binary;  // copied to game/Zorvan with copy_launcher; empty: a placeholder file
    fs::path updater_binary;   // copied to updater; empty: a script that logs its arguments
    fs::path game_binary;      // copied to game/ZorvanGame.exe; empty: the game script
    // Windows names: game/Zorvan.exe (copied alone: no window module), updater.exe, and the record's
    // launcher "Zorvan.exe".
    bool windows = false;
};

// <base>/root/{.portable, updater, packages/, game/{Zorvan, ZorvanGame.exe, install.json}}.
// The game and the placeholder updater append to the files named by ZORVAN_GAME_LOG and
// ZORVAN_UPDATER_LOG.
struct TestInstallation {
    fs::path root;
    fs::path game;
    fs::path launcher;
    fs::path packages;
};
TestInstallation make_installation(const fs::path& base, const InstallationOptions& options = {});

// The launcher's window module file, found beside a built launcher; empty when the build has none.
extern const char* const WINDOW_MODULE_FILE;
// Copies a built launcher into a game folder as Zorvan, with its window module beside it (the
// launcher loads it from its own folder when it needs a window).
void copy_launcher(const fs::path& built_launcher, const fs::path& game_folder);
// The files copy_launcher writes, by name in the game folder, for release packages.
std::map<std::string, std::string> launcher_files(const fs::path& built_launcher);

// The game script, recording version, working directory and argument count.
std::string game_script(std::string_view version);
std::string install_record(std::string_view id, std::string_view version,
                           std::string_view launcher = "Zorvan");

// Hex SHA-256 of everything under `dir` (names, kinds, modes, contents, link targets).
std::string hash_tree(const fs::path& dir);

std::string sha256_hex(std::string_view data);
std::string sha256_file_hex(const fs::path& file);

// ---- signing ------------------------------------------------------------------------------------

std::string release_public_key_hex();  // tests/fixtures/release.pub, without the line break
// 64-byte detached signature with the fixture seed.
std::string sign_release(std::string_view message);

// ---- packages -----------------------------------------------------------------------------------

struct ZipEntry {
    std::string name;
    std::string content;
    bool directory = false;
    bool store = false;  // stored instead of deflated
    std::uint32_t unix_mode = 0;  // e.g. 0100755; 0 leaves libzip's default attributes
};
// Writes a ZIP archive with libzip, entries in the given order.
void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries);

// Runs a program (no shell) and waits for it; the exit status, or -1 when it could not start or
// did not end within `limit` (it is then killed).
int run_program(const std::vector<std::string>& argv, const fs::path& working_directory = {},
                std::chrono::seconds limit = std::chrono::seconds(120),
                const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// How a child starts: environment changes, folder, and where its standard streams go.
struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::vector<std::string> unset_env;
    fs::path working_directory;
    fs::path stdout_file;  // truncated; empty: inherited
    fs::path stderr_file;  // truncated; empty: inherited
    bool null_stdin = false;
};

// A child process from an argument list (no shell), environment inherited plus `extra_env`;
// killed on destruction when still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                 const std::vector<std::string>& unset_env = {}, const fs::path& working_directory = {});
    ChildProcess(const ProcessOptions& options, const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return pid_; }
    // Exit status (128 + signal when killed by one), or nullopt when the limit passed first.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running() { return !wait(std::chrono::milliseconds(0)); }
    // SIGTERM, then SIGKILL once `grace` passed; the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    int pid_ = -1;
    std::optional<int> status_;
};

struct ProgramOutput {
    int status = -1;  // as run_program
    std::string out;
    std::string err;
};
// run_program with standard input from /dev/null and both outputs captured (through files, so a
// chatty program never blocks on a full pipe).
ProgramOutput run_captured(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(120));

struct XvfbOptions {
    std::string screen = "1280x800x24";
    std::optional<fs::path> error_log;  // Xvfb's standard error; nullopt: inherited
};

// A private X server (Xvfb -displayfd) on a free display number, stopped on destruction.
class Xvfb {
public:
    Xvfb();
    explicit Xvfb(const XvfbOptions& options);
    bool ok() const { return !display_.empty(); }
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }  // ":N", empty when it did not start

private:
    int pid_ = -1;
    std::string display_;
};

// A release: game files, their package, the manifest and its signature.
struct Release {
    std::string version;
    std::string file_name;
    std::string package;  // bytes of the .nupkg
    std::string manifest;
    std::string signature;
};
// Game files default to install.json (id ZorvanTest, `version`, launcher Zorvan), ZorvanGame.exe
// (the game script), a placeholder Zorvan and data/level1.txt. In packages, ZorvanGame.exe and Zorvan are
// marked executable.
std::map<std::string, std::string> default_game_files(std::string_view version);
std::string manifest_json(std::string_view version, const std::string& file_name, const std::string& package,
                          const std::map<std::string, std::string>& files);
Release make_release(std::string_view version, const std::map<std::string, std::string>& files);
Release make_release(std::string_view version);

// ---- HTTPS server -------------------------------------------------------------------------------

struct LoggedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    int remote_port = -1;
};

// An in-process HTTPS server on 127.0.0.1 with the fixture certificate (or the untrusted one).
class TestServer {
public:
    explicit TestServer(bool trusted_certificate = true, int port = 0);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;  // https://127.0.0.1:port

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // GET of exactly `path`; a later handler for the same path replaces the earlier one. Paths
    // without a handler answer 404.
    void on_get(const std::string& path, Handler handler);
    void serve(const std::string& path, std::string body, int status = 200);
    void serve_version(std::string_view version);
    void publish(const Release& release);

    std::vector<LoggedRequest> requests() const;
    std::vector<std::string> request_paths() const;

    // Sleeps up to `limit`, returning early when the server stops (for silent handlers).
    void pause(std::chrono::milliseconds limit);

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<LoggedRequest> log_;
    std::map<std::string, std::shared_ptr<Handler>> routes_;
};

// Accepts TCP connections into its backlog and never answers (a server gone silent).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int unused_port();

// Polls until something accepts TCP connections on 127.0.0.1:port, up to `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

// Polls until nothing listens on 127.0.0.1:port (a bind succeeds), up to `limit`.
bool wait_for_free_port(int port, std::chrono::milliseconds limit);

// Polls until `file` exists and is non-empty, up to `limit`.
bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit);

}  // namespace zorvan::test
