/*
 * Parses command lines, reads files up to a limit, and manages temporary files so that a stop
 * leaves none registered behind where they can be removed. The stop handling turns on one shared
 * state: a detached watcher waits for the stop, takes the state's mutex, deletes the registered
 * paths and ends the process. Registering, unregistering and moving into place take the same
 * mutex, so none of them overlaps that cleanup. The watcher exists only after watch_for_stops has
 * been called; until then registered paths are merely recorded.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

std::optional<std::string> Arguments::get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Arguments::all(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>{} : it->second;
}

// usage_error must not return, or an empty optional would be dereferenced.
std::string Arguments::require(const std::string& name) const {
    auto value = get(name);
    if (!value) usage_error("missing option --" + name + " (try --help)");
    return *value;
}

std::filesystem::path Arguments::require_path(const std::string& name) const {
    return platform::path_from_utf8(require(name));
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& valued,
                          const std::set<std::string>& switches, const std::set<std::string>& repeatable) {
    Arguments out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The length test sends "--", "-" and short words such as "-x" down this branch; apart
        // from "--" and "-h" they become positional.
        if (options_done || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (arg == "--") {
                options_done = true;
                continue;
            }
            if (!options_done && arg == "-h") {
                out.help = true;
                continue;
            }
            out.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        if (name == "help") {
            out.help = true;
        } else if (valued.contains(name)) {
            // The next word is taken whatever it looks like: `--version --help` sets version to
            // "--help" and shows no help.
            if (i + 1 >= args.size()) usage_error("option --" + name + " needs a value");
            // emplace leaves an existing entry alone and reports false, which is how a repeated
            // option is noticed.
            if (!out.options.emplace(name, args[++i]).second)
                usage_error("option --" + name + " given twice");
        } else if (repeatable.contains(name)) {
            if (i + 1 >= args.size()) usage_error("option --" + name + " needs a value");
            out.repeated[name].push_back(args[++i]);
        } else if (switches.contains(name)) {
            out.flags.insert(name);
        } else {
            std::string known;
            for (const auto* table : {&valued, &switches, &repeatable})
                for (const std::string& option : *table) known += (known.empty() ? "--" : ", --") + option;
            usage_error("unknown option --" + name + "; this command takes " + known + " (try --help)");
        }
    }
    return out;
}

// Content longer than `limit` signals an oversized file; it is not trimmed. With a limit of 64, a
// 100-byte file returns all 100 bytes and a 200000-byte file its first 65536, so callers compare
// the size themselves.
std::string read_file(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(path) + ": " + std::strerror(errno));
    std::string content;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > limit) break;
    }
    // Reaching the end sets the eof and fail bits as a matter of course; only the bad bit means a
    // read error.
    if (in.bad()) io_error("cannot read " + platform::to_utf8(path));
    return content;
}

ScratchFile::~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// For out/app.nupkg, tag "rebuilt" and process 42 this gives out/.app.nupkg.rebuilt-42. Staying in
// the same folder lets a later rename replace the file without copying.
std::filesystem::path scratch_path_beside(const std::filesystem::path& file, std::string_view tag) {
    return file.parent_path() /
           platform::path_from_utf8("." + platform::to_utf8(file.filename()) + "." + std::string(tag) + "-" +
                                    std::to_string(platform::current_process_id()));
}

namespace {

// The mutex guards all but `requested`, which is atomic so that workers can poll it without
// locking.
struct StopState {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
    bool watching = false;
    bool moved = false;  // a deferred move into place has ended
    std::atomic<bool> requested{false};
};

StopState& stop_state() {
    static StopState state;
    return state;
}

}  // namespace

void watch_for_stops() {
    StopState& state = stop_state();
    std::lock_guard lock(state.mutex);
    if (state.watching) return;
    state.watching = true;
    platform::prepare_stop_wait();
    std::thread([] {
        platform::wait_for_stop();
        StopState& stopped = stop_state();
        // Waits for a move into place to end; never released, the process ends here.
        stopped.mutex.lock();
        stopped.requested = true;
        // A file still open for writing cannot go on Windows: tried again while the write ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            bool removed = true;
            // remove_tree stands left of && so that one failure does not keep the remaining paths
            // from being tried.
            for (const auto& path : stopped.paths) removed = !platform::remove_tree(path) && removed;
            if (removed || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (platform::is_terminal(stderr)) std::fputc('\n', stderr);  // after a progress line
        std::fputs(stopped.moved
                       ? "zorvan-release: stopped; what it wrote was in place already\n"
                       : "zorvan-release: stopped; nothing was moved into place, its temporary files "
                         "are removed\n",
                   stderr);
        // Ends the process without running destructors or exit handlers, while other threads may
        // still be blocked on the mutex.
        std::_Exit(EXIT_USAGE);
    }).detach();
}

bool stop_requested() {
    return stop_state().requested;
}

void remove_on_stop(const std::filesystem::path& path) {
    StopState& state = stop_state();
    std::lock_guard lock(state.mutex);
    state.paths.push_back(path);
}

void keep_on_stop(const std::filesystem::path& path) {
    StopState& state = stop_state();
    std::lock_guard lock(state.mutex);
    std::erase(state.paths, path);
}

// Holds the mutex until destruction, which must happen on the same thread. It is not recursive, so
// remove_on_stop, keep_on_stop and a StagingFolder's construction or destruction must stay outside
// this span.
StopDeferral::StopDeferral() {
    stop_state().mutex.lock();
}

StopDeferral::~StopDeferral() {
    stop_state().moved = true;
    stop_state().mutex.unlock();
}

// Registered before the folder is made, so a stop during creation still removes it.
StagingFolder::StagingFolder(std::filesystem::path path) : path_(std::move(path)) {
    remove_on_stop(path_);
    if (std::error_code error = platform::remove_tree(path_))
        io_error("cannot remove the leftover " + platform::to_utf8(path_) + ": " + error.message());
    if (std::error_code error = platform::create_folders(path_))
        io_error("cannot create " + platform::to_utf8(path_) + ": " + error.message());
}

// Removed first and unregistered after, so a stop in between still knows the path.
StagingFolder::~StagingFolder() {
    platform::remove_tree(path_);
    keep_on_stop(path_);
}

std::optional<std::array<unsigned char, 32>> parse_hex32(std::string_view text) {
    std::array<unsigned char, 32> out{};
    if (!framework::from_hex(text, out)) return std::nullopt;
    return out;
}

}  // namespace zorvan::tools
