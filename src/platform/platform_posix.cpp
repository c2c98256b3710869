// POSIX (Linux) implementation of the platform facilities.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <future>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace zorvan::platform {

std::string to_utf8(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(text);
}

std::string to_generic_utf8(const std::filesystem::path& path) {
    return path.generic_string();
}

std::vector<std::string> arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code from_result(int result) {
    return result == 0 ? std::error_code{} : last_error();
}

std::atomic<std::int64_t> retry_budget_ms{8000};

std::chrono::milliseconds current_retry_budget() {
    return std::chrono::milliseconds(retry_budget_ms.load());
}

// Runs a call that reports through errno again, with a doubling pause (50 ms up to 1 s), while it
// fails with EBUSY (an entry in use, as some network file systems say), for at most the budget.
template <class Call>
std::error_code with_retries(Call&& call, std::chrono::milliseconds budget) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause(50);
    for (;;) {
        if (call() == 0) return {};
        const std::error_code error = last_error();
        if (error != std::errc::device_or_resource_busy) return error;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (spent >= budget) return error;
        std::this_thread::sleep_for(std::min(pause, budget - spent));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace

std::chrono::milliseconds retry_budget() {
    return current_retry_budget();
}

void set_retry_budget(std::chrono::milliseconds budget) {
    retry_budget_ms.store(std::max<std::int64_t>(budget.count(), 0));
}

std::expected<std::filesystem::path, std::error_code> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::unexpected(last_error());
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

FileKind file_kind(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileKind::missing;
    if (S_ISREG(info.st_mode)) return FileKind::regular;
    if (S_ISDIR(info.st_mode)) return FileKind::directory;
    return FileKind::other;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read_at(std::uint64_t offset,
                                                                  std::span<unsigned char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return std::unexpected(std::make_error_code(std::errc::value_too_large));
        const ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<ReadOnlyFile, std::error_code> open_read_only(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return ReadOnlyFile(fd);
}

std::error_code create_private_file(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    // The umask may have taken bits away, never added them; fchmod makes it exactly 0600 either way.
    std::error_code error = from_result(::fchmod(fd, 0600));
    std::size_t written = 0;
    while (!error && written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            error = last_error();
        else if (n == 0)
            error = std::make_error_code(std::errc::io_error);
        else
            written += static_cast<std::size_t>(n);
    }
    if (!error) error = from_result(::fsync(fd));
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) ::unlink(path.c_str());
    return error;
}

std::error_code remove_file(const std::filesystem::path& path) {
    return with_retries([&] { return ::unlink(path.c_str()); }, current_retry_budget());
}

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    return with_retries([&] { return ::rename(from.c_str(), to.c_str()); }, current_retry_budget());
}

EntryKind entry_kind(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return EntryKind::missing;
    if (S_ISLNK(info.st_mode)) return EntryKind::link;
    if (S_ISREG(info.st_mode)) return EntryKind::regular;
    if (S_ISDIR(info.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_folder(
    const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename());
    if (error) return std::unexpected(error);
    return names;
}

std::error_code create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return error;
}

std::error_code remove_tree(const std::filesystem::path& path) {
    const EntryKind kind = entry_kind(path);
    if (kind == EntryKind::missing) return {};
    if (kind != EntryKind::directory) {
        const std::error_code error = remove_file(path);
        return error == std::errc::no_such_file_or_directory ? std::error_code{} : error;
    }
    auto names = list_folder(path);
    if (!names) return names.error();
    std::error_code first;
    for (const auto& name : *names) {
        const std::error_code error = remove_tree(path / name);
        if (error && !first) first = error;
    }
    if (first) return first;
    const std::error_code error = with_retries([&] { return ::rmdir(path.c_str()); }, current_retry_budget());
    return error == std::errc::no_such_file_or_directory ? std::error_code{} : error;
}

std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    const EntryKind source = entry_kind(from);
    if (source == EntryKind::missing) return std::make_error_code(std::errc::no_such_file_or_directory);
    const EntryKind target = entry_kind(to);
    if (target == EntryKind::missing) {
        // A folder is tried once as a whole: when that cannot work, its entries go one by one.
        const std::error_code error = source == EntryKind::directory
                                          ? from_result(::rename(from.c_str(), to.c_str()))
                                          : rename_path(from, to);
        if (!error || source != EntryKind::directory) return error;
        // A folder that cannot go as a whole goes entry by entry below.
        if (error != std::errc::permission_denied && error != std::errc::device_or_resource_busy) return error;
        if (::mkdir(to.c_str(), 0755) != 0) return error;
    } else if (source != EntryKind::directory || target != EntryKind::directory) {
        return std::make_error_code(std::errc::file_exists);
    }
    auto names = list_folder(from);
    if (!names) return names.error();
    for (const auto& name : *names)
        if (std::error_code error = move_tree(from / name, to / name)) return error;
    return with_retries([&] { return ::rmdir(from.c_str()); }, current_retry_budget());
}

std::vector<std::string> programs_holding(const std::filesystem::path&) {
    return {};
}

bool same_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native();
}

std::size_t path_length_limit() {
    return PATH_MAX - 1;
}

std::size_t native_path_length(const std::filesystem::path& path) {
    return path.native().size();
}

std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_EXCHANGE_FLAG = 1u << 1;
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE_FLAG) == 0)
        return {};
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        return std::make_error_code(std::errc::not_supported);
    }
    return {error, std::generic_category()};
#else
    (void)a;
    (void)b;
    return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code sync_path(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code result = from_result(::fsync(fd));
    ::close(fd);
    return result;
}

std::filesystem::path file_call_path(const std::filesystem::path& path) {
    return path;
}

std::expected<std::uint64_t, std::error_code> file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return static_cast<std::uint64_t>(info.st_size);
}

std::error_code set_file_mode(std::FILE* file, std::filesystem::perms mode) {
    if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
    return from_result(::fchmod(::fileno(file), static_cast<mode_t>(mode & std::filesystem::perms::mask)));
}

std::error_code sync_file(std::FILE* file) {
    if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
    if (std::fflush(file) != 0) return last_error();
    return from_result(::fsync(::fileno(file)));
}

std::expected<ProcessId, std::error_code> start_process(const ProcessStart& start) {
    if (start.program.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::error_code absolute_error;
    const std::string program = std::filesystem::absolute(start.program, absolute_error).string();
    if (absolute_error) return std::unexpected(absolute_error);
    const std::string directory = start.working_directory.string();
    std::vector<std::string> texts;
    texts.reserve(start.arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The started process is our child: a detached thread reaps exactly it, so it is never our
    // zombie for longer than its exit takes to notice. Made before the start, so a failure to make
    // it leaves nothing running.
    std::promise<pid_t> started_pid;
    try {
        std::thread([pid = started_pid.get_future()]() mutable {
            const pid_t child = pid.get();
            if (child <= 0) return;
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }

    // glibc's posix_spawn shares our memory until exec (no page-table copy), reports a failed chdir
    // or exec as its result and reaps that child itself.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int result = posix_spawn_file_actions_init(&actions);
    if (result == 0) {
        result = posix_spawnattr_init(&attributes);
        if (result != 0) posix_spawn_file_actions_destroy(&actions);
    }
    if (result != 0) {
        started_pid.set_value(-1);
        return std::unexpected(std::error_code(result, std::generic_category()));
    }
    if (!directory.empty()) result = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Ignored signals stay ignored across exec; the new program should start with the defaults.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.own_session) flags |= POSIX_SPAWN_SETSID;
    if (result == 0) result = posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0) result = posix_spawnattr_setsigdefault(&attributes, &all);
    if (result == 0) result = posix_spawnattr_setflags(&attributes, flags);
    pid_t child = -1;
    if (result == 0)
        result = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    started_pid.set_value(result == 0 ? child : -1);
    if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));
    return child;
}

ProcessId current_process_id() {
    return static_cast<ProcessId>(::getpid());
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

namespace {

// A zombie has ended even though kill() still finds it (its parent has not reaped it yet).
bool process_has_ended(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat_file) return false;
    std::stringstream content;
    content << stat_file.rdbuf();
    const std::string text = content.str();
    std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    char state = text[name_end + 2];
    return state == 'Z' || state == 'X';
}

// When a process started, in clock ticks since boot (/proc/PID/stat's 22nd field); nullopt when it
// cannot be read.
std::optional<unsigned long long> start_time(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat_file) return std::nullopt;
    std::stringstream content;
    content << stat_file.rdbuf();
    const std::string text = content.str();
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    // The state is the 3rd field, the start time the 22nd.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool wait_for_exit(ProcessId pid, std::chrono::milliseconds limit, bool older_than_us) {
    if (pid <= 0 || pid > INT_MAX) return true;  // no such process can exist
    const std::optional<unsigned long long> our_start = older_than_us ? start_time(::getpid()) : std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (process_has_ended(static_cast<pid_t>(pid))) return true;
        if (our_start) {
            // Started after us: the id was reused, the process meant has ended.
            const std::optional<unsigned long long> its_start = start_time(static_cast<pid_t>(pid));
            if (its_start && *its_start > *our_start) return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now));
    }
}

}  // namespace

bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit) {
    return wait_for_exit(pid, limit, false);
}

bool wait_for_caller_exit(ProcessId pid, std::chrono::milliseconds limit) {
    return wait_for_exit(pid, limit, true);
}

ExclusiveLock::~ExclusiveLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<ExclusiveLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        std::error_code error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return ExclusiveLock(fd);
}

std::expected<std::optional<ExclusiveLock>, std::error_code> try_lock_exclusive(
    const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<ExclusiveLock>();
        return std::unexpected(std::error_code(error, std::generic_category()));
    }
    return std::optional<ExclusiveLock>(ExclusiveLock(fd));
}

std::optional<bool> apps_use_light_theme() {
    return std::nullopt;
}

std::optional<std::string> system_proxy(std::string_view) {
    return std::nullopt;
}

namespace {

// The loader maps a shared object's segments without checking them against the file's length: a
// truncated file (a partly extracted ZIP) then faults inside dlopen with SIGBUS. Every part the
// headers name must lie within the file.
std::optional<std::string> module_file_problem(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? "the file is missing" : std::string(std::strerror(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    const std::string damaged = "the file is incomplete or damaged";
    ElfW(Ehdr) header{};
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return damaged;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr)))
        return damaged;
    const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (!within(header.e_phoff, table)) return damaged;
    // The section table closes the file, so a cut anywhere shows here even if no segment reaches it.
    if (header.e_shoff != 0 && !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize))
        return damaged;
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (::pread(fd, segments.data(), table, static_cast<off_t>(header.e_phoff)) !=
        static_cast<ssize_t>(table))
        return damaged;
    for (const auto& segment : segments)
        if (!within(segment.p_offset, segment.p_filesz)) return damaged;
    return std::nullopt;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void prepare_stop_wait() {
    // Blocked here, inherited by every later thread, so only sigwait takes them.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-transfer must not end a server.
    signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop() {
    const sigset_t set = stop_signals();
    int received = 0;
    sigwait(&set, &received);
}

void request_stop() {
    ::kill(::getpid(), SIGTERM);
}

void allow_address_reuse(std::intptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::expected<ModuleHandle, std::string> load_module(const std::filesystem::path& path) {
    // A bare name is the loader's to search for among the system's libraries.
    if (path.has_parent_path()) {
        if (auto problem = module_file_problem(path)) return std::unexpected(to_utf8(path) + ": " + *problem);
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = ::dlerror();
        return std::unexpected(text ? std::string(text) : "cannot load " + path.string());
    }
    return ModuleHandle{handle};
}

void* module_symbol(ModuleHandle module, const char* name) {
    if (!module.native) return nullptr;
    return ::dlsym(module.native, name);
}

std::expected<int, std::error_code> run_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
    if (program.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    int result = posix_spawn_file_actions_init(&actions);
    if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));
    result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    // posix_spawnp searches PATH only for a name without a slash, as a shell would.
    if (result == 0) result = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace zorvan::platform
