// zorvan-bench: drives the real update library without a window, so the pipeline's speed and memory
// can be measured apart from the GUI. Each mode prints one JSON object on standard output.
//
//   update   --origin O --ca PEM --key HEX --version V --install ROOT
//            the whole update of one package: manifest, signature, update check, the framework's
//            download step (ReleaseSource::download, size and SHA-256 tests, rename), game-file check
//   download --origin O --ca PEM --key HEX --version V --install ROOT
//            ReleaseSource::download alone, on a client of its own (connection set-up included)
//            with the SHA-256 of every byte as it streams, as the download step hashes it
//   check    --package FILE --manifest FILE --version V
//            what the download step checks once the bytes are down (the size; the digest was
//            taken while they streamed, so its cost is in `download`), then verify_game_files
//   apply    --delta FILE --base DIR --version B --out FILE
//            the rebuild of a full package from an installed folder and a delta, alone
//   spawn    --repeat N [--stamp FILE] -- PROGRAM ARGS...
//            start a program N times and time each run from the outside
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "framework/delta.hpp"
#include "framework/hex.hpp"
#include "framework/manager.hpp"
#include "framework/source.hpp"
#include "framework/stream_digest.hpp"
#include "platform/channel.hpp"
#include "update/context.hpp"
#include "update/game_files.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/release_source.hpp"
#include "update/worker_message.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zorvan;

std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "zorvan-bench: %s\n", message.c_str());
    std::exit(2);
}

struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> rest;  // after "--"

    const std::string& need(const std::string& name) const {
        auto found = values.find(name);
        if (found == values.end()) die("missing --" + name);
        return found->second;
    }
    std::string get(const std::string& name, const std::string& fallback) const {
        auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            options.rest.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + arg);
        options.values[arg.substr(2)] = argv[++i];
    }
    return options;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Stands in for the window: takes every waiting message off the channel every 50 ms, as a frame does.
class Drain {
public:
    Drain() {
        auto [sender, receiver] = platform::make_channel<update::WorkerMessage>();
        sender_ = std::move(sender);
        receiver_ = std::move(receiver);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pump();
        });
    }
    ~Drain() {
        stop_.store(true);
        thread_.join();
    }
    update::MessageSender sender() const { return sender_; }
    std::uint64_t count() const { return count_.load(); }

private:
    void pump() {
        for (;;) {
            auto got = receiver_.try_recv();
            if (!std::holds_alternative<update::WorkerMessage>(got)) return;
            count_.fetch_add(1);
        }
    }
    update::MessageSender sender_;
    update::MessageReceiver receiver_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

update::LauncherContext context_from(const Options& options) {
    update::LauncherContext context;
    context.api_origin = options.need("origin");
    context.release_key = options.need("key");
    context.ca_bundle = options.need("ca");
    context.updates_path = ZORVAN_UPDATE_PATH;
    context.executable_path = fs::path(options.need("install")) / "game" / "Zorvan";
    return context;
}

update::HttpClientHandle client_for(const update::LauncherContext& context) {
    auto client = update::build_http_client(context);
    if (!client) die("client: " + client.error());
    return *client;
}

// What the worker does before the download step: fetch and verify the signed manifest.
update::VerifiedManifest fetch_manifest(update::HttpClient& client, const update::LauncherContext& context,
                                        const std::string& version) {
    const std::string address = context.api_origin + context.updates_path + version + ".json";
    auto manifest = update::get_limited(client, address, update::MANIFEST_LIMIT);
    if (!manifest) die("manifest: " + manifest.error().reason);
    auto signature = update::get_limited(client, address + ".sig", update::SIGNATURE_LIMIT);
    if (!signature) die("signature: " + signature.error().reason);
    auto verified = update::verify_release_manifest(*manifest, *signature,
                                                    update::decode_release_key(context.release_key), version);
    if (!verified) die("manifest rejected: " + verified.error().reason);
    return std::move(*verified);
}

int mode_update(const Options& options) {
    const update::LauncherContext context = context_from(options);
    const std::string version = options.need("version");
    Drain drain;
    const std::uint64_t start = now_ns();
    auto client = client_for(context);
    update::VerifiedManifest manifest = fetch_manifest(*client, context, version);

    auto source = std::make_shared<update::ReleaseSource>(drain.sender(), manifest.assets, client);
    auto manager = framework::UpdateManager::create(source, context.executable_path);
    if (!manager) die("manager: " + manager.error());
    auto found = manager->check_for_updates();
    if (!found || !*found) die("the update check found nothing to do");
    const framework::UpdateInfo update = **found;
    const fs::path package = manager->packages_folder() / update.target.file_name;

    const std::uint64_t download_start = now_ns();
    auto downloaded = manager->download_update(update);
    if (!downloaded) die("download step: " + downloaded.error().detail);
    const std::uint64_t verify_start = now_ns();
    auto verified = update::verify_game_files(package, std::move(manifest.files));
    if (!verified) die("game files: " + verified.error().reason);
    const std::uint64_t end = now_ns();

    std::printf(
        "{\"mode\":\"update\",\"bytes\":%llu,\"total_ns\":%llu,\"download_step_ns\":%llu,\"verify_ns\":%llu,"
        "\"messages\":%llu,\"maxrss_kib\":%ld}\n",
        static_cast<unsigned long long>(update.target.size), static_cast<unsigned long long>(end - start),
        static_cast<unsigned long long>(verify_start - download_start),
        static_cast<unsigned long long>(end - verify_start), static_cast<unsigned long long>(drain.count()),
        peak_rss_kib());
    return 0;
}

int mode_download(const Options& options) {
    const update::LauncherContext context = context_from(options);
    const std::string version = options.need("version");
    update::VerifiedManifest manifest;
    {
        auto setup = client_for(context);
        manifest = fetch_manifest(*setup, context, version);
    }
    if (manifest.assets.empty()) die("the feed is empty");
    const update::ReleaseAsset asset = manifest.assets.front();
    const fs::path partial =
        framework::partial_path_for(fs::path(options.need("install")) / "packages" / asset.file_name);
    fs::create_directories(partial.parent_path());

    Drain drain;
    // Its own client, so the connection and TLS set-up are timed as curl's are.
    const std::uint64_t start = now_ns();
    update::ReleaseSource source(drain.sender(), manifest.assets, client_for(context));
    framework::StreamDigest digest;
    auto result =
        source.download(asset, partial, nullptr, [&digest](std::string_view bytes) { digest.update(bytes); });
    auto hex = digest.finish();
    const std::uint64_t end = now_ns();
    if (!result) die("download: " + result.error().text);
    if (!hex || *hex != asset.sha256) die("download: the streamed SHA-256 differs");
    std::printf("{\"mode\":\"download\",\"bytes\":%llu,\"ns\":%llu,\"maxrss_kib\":%ld}\n",
                static_cast<unsigned long long>(asset.size), static_cast<unsigned long long>(end - start),
                peak_rss_kib());
    return 0;
}

int mode_apply(const Options& options) {
    const std::uint64_t start = now_ns();
    // The target is the package the delta names; the bench measures the rebuild, not the feed's check.
    auto header = framework::read_delta_header(options.need("delta"));
    if (!header) die("apply: " + header.error());
    const framework::DeltaTarget target{header->target_version, header->full_size,
                                        framework::to_hex(header->full_sha256)};
    auto digest = framework::apply_delta(options.need("delta"), options.need("base"), options.need("version"),
                                         target, options.need("out"));
    const std::uint64_t end = now_ns();
    if (!digest) die("apply: " + digest.error());
    std::printf("{\"mode\":\"apply\",\"ns\":%llu,\"maxrss_kib\":%ld}\n",
                static_cast<unsigned long long>(end - start), peak_rss_kib());
    return 0;
}

int mode_check(const Options& options) {
    const fs::path package = options.need("package");
    const std::string version = options.need("version");
    auto manifest = update::read_release_manifest(read_whole(options.need("manifest")), version);
    if (!manifest) die("manifest: " + manifest.error().reason);
    if (manifest->assets.empty()) die("the feed is empty");
    const std::uint64_t want = manifest->assets.front().size;

    const std::uint64_t start = now_ns();
    std::error_code error;
    if (fs::file_size(package, error) != want || error) die("size differs");
    const std::uint64_t verify_start = now_ns();
    auto verified = update::verify_game_files(package, std::move(manifest->files));
    if (!verified) die("game files: " + verified.error().reason);
    const std::uint64_t end = now_ns();
    std::printf(
        "{\"mode\":\"check\",\"bytes\":%llu,\"ns\":%llu,\"size_test_ns\":%llu,\"verify_ns\":%llu,\"maxrss_"
        "kib\":"
        "%ld}\n",
        static_cast<unsigned long long>(fs::file_size(package)), static_cast<unsigned long long>(end - start),
        static_cast<unsigned long long>(verify_start - start),
        static_cast<unsigned long long>(end - verify_start), peak_rss_kib());
    return 0;
}

// Reads the CLOCK_MONOTONIC nanoseconds the benchmark game wrote when it started.
std::optional<std::uint64_t> read_stamp(const fs::path& stamp) {
    std::ifstream in(stamp);
    unsigned long long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

int mode_spawn(const Options& options) {
    if (options.rest.empty()) die("spawn needs -- PROGRAM ARGS...");
    const int repeat = std::stoi(options.get("repeat", "1"));
    if (repeat < 1 || repeat > 10000) die("--repeat out of range");
    const std::string stamp = options.get("stamp", "");
    std::vector<char*> argv;
    for (const std::string& arg : options.rest) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::string runs;
    for (int run = 0; run < repeat; ++run) {
        if (!stamp.empty()) fs::remove(stamp);
        pid_t pid = 0;
        const std::uint64_t start = now_ns();
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            die("cannot start " + options.rest[0]);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) die("waitpid failed");
        const std::uint64_t exited = now_ns();
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::string entry =
            "{\"exit_ns\":" + std::to_string(exited - start) + ",\"status\":" + std::to_string(code);
        if (!stamp.empty()) {
            // The game may still be writing its stamp after the launcher has gone.
            std::optional<std::uint64_t> started;
            for (int wait = 0; wait < 200 && !(started = read_stamp(stamp)); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            entry += started ? ",\"game_ns\":" + std::to_string(*started - start)
                             : std::string(",\"game_ns\":null");
        }
        entry += "}";
        runs += (run ? "," : "") + entry;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::printf("{\"mode\":\"spawn\",\"runs\":[%s]}\n", runs.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: zorvan-bench update|download|check|apply|spawn OPTIONS");
    const std::string mode = argv[1];
    const Options options = parse(argc, argv);
    if (mode == "spawn") return mode_spawn(options);
    if (mode == "check") return mode_check(options);
    if (mode == "apply") return mode_apply(options);
    update::initialize_http();
    if (mode == "update") return mode_update(options);
    if (mode == "download") return mode_download(options);
    die("unknown mode " + mode);
}
