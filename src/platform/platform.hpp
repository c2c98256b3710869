#pragma once
// Operating-system facilities. One header, one implementation file per OS
// (platform_posix.cpp now, platform_win32.cpp for the Windows build).
// Only src/platform includes OS headers.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvan::platform {

using ProcessId = std::int64_t;

// The text and path boundary: UTF-8 inside the program, the OS's own form only in this layer
// (UTF-16 on Windows). Nothing outside src/platform calls .string() or .c_str() on a path.
// Neither direction fails: on Windows an unpaired surrogate in a name, or a byte sequence that is
// not UTF-8 in a text, becomes U+FFFD, so such a name reaches messages but cannot be reopened.
std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);
// UTF-8 with "/" separators, as archive entry names are written.
std::string to_generic_utf8(const std::filesystem::path& path);

// The program's arguments after its own name, as UTF-8 (on Windows read from the wide command line,
// so argv is ignored there).
std::vector<std::string> arguments(int argc, char** argv);

// Absolute path of the running executable, worked out once per process. On Windows it is spelled as
// the file system has it (a launcher started as "...\GAME\zorvan.exe" sees its folder's own name),
// in the plain drive or UNC form; the loader's spelling when the system cannot say.
std::expected<std::filesystem::path, std::error_code> executable_path();

#ifdef _WIN32
// The extended-length form every Win32 file call in this layer takes ("\\?\C:\...",
// "\\?\UNC\server\share\..."): a relative path made absolute, "." and ".." resolved and "/" made "\"
// as Win32 does, then prefixed. Already prefixed and device ("\\.\") paths are kept as they are.
std::wstring extended_length_path(const std::filesystem::path& path);
#endif

// The path in the form every file call of the OS takes whatever its length, for files a library
// opens by name (the C++ streams): the extended-length form on Windows, the path itself elsewhere.
std::filesystem::path file_call_path(const std::filesystem::path& path);

enum class FileKind { missing, regular, directory, other };
// Links are followed; a path whose attributes cannot be read counts as missing.
FileKind file_kind(const std::filesystem::path& path);

// C stdio open that takes any path (wide names on Windows); the modes of fopen, "x" included.
// nullptr on failure, with errno set. On Windows others may read, write, rename and delete the open
// file, as on POSIX; a file another program holds without read sharing cannot be opened (EACCES).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// The size of a file (links followed); an error for a folder or a missing file.
std::expected<std::uint64_t, std::error_code> file_size(const std::filesystem::path& path);

// A file open for reading at given offsets, with no shared position, so several threads may read
// one at once. On Windows others may read, rename and delete the file meanwhile, never write it.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // Fills `out` from `offset` on; fewer bytes (the count says how many) only where the file ends.
    std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<unsigned char> out) const;

private:
    std::intptr_t handle_ = -1;
};

std::expected<ReadOnlyFile, std::error_code> open_read_only(const std::filesystem::path& path);

// Gives an open file the permission bits `mode` through its own handle (Windows keeps only
// whether the owner may write: the read-only attribute).
std::error_code set_file_mode(std::FILE* file, std::filesystem::perms mode);

// Creates a new file readable only by its owner (0600 on POSIX) holding `content`, flushed to disk.
// Never overwrites: std::errc::file_exists when the path exists. A failed write removes the file.
std::error_code create_private_file(const std::filesystem::path& path, std::string_view content);

// Removes one file (or a link itself). A read-only file is removed too (Windows: the attribute is
// cleared first). Sharing, lock and access-denied errors are retried with a bounded back-off, since
// scanners, indexers and cloud sync hold new files for moments (POSIX: EBUSY, which some network
// file systems report). A folder is is_a_directory.
std::error_code remove_file(const std::filesystem::path& path);

// How long remove_file, rename_path, remove_tree and move_tree keep retrying an entry someone holds
// (pauses from 50 ms doubling to 1 s; 8 s in all unless set). One walk spends it once: after an
// entry stayed held, the rest of that walk gets one try each. Tests shorten it.
std::chrono::milliseconds retry_budget();
void set_retry_budget(std::chrono::milliseconds budget);
// Renames a file, folder or link (the link itself), replacing a file at `to` (also a read-only one),
// with the same bounded retries.
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// What a directory entry is itself: a symbolic link, a junction or any other reparse point is a
// link and is never followed.
enum class EntryKind { missing, regular, directory, link, other };
EntryKind entry_kind(const std::filesystem::path& path);

// The names (file names only, as paths) of a folder's entries, in no particular order.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_folder(const std::filesystem::path& folder);

// Creates a folder and any missing parents; an existing folder is fine.
std::error_code create_folders(const std::filesystem::path& folder);

// Removes a file, a link (never what it points to) or a whole folder tree. The walk never descends
// into a link or reparse point, clears read-only attributes and retries held entries like
// remove_file. A missing path is success. Tree operations outside this layer use these, never a
// recursive std::filesystem call.
std::error_code remove_tree(const std::filesystem::path& path);

// Moves a file, link or folder to `to`. A folder that cannot be renamed as a whole (Windows refuses
// while a file below it is open) is moved entry by entry into `to`, merging into a folder that is
// already there (so a cut-off move can be run again), and the emptied source is removed. A file or
// link in the way at `to` is an error (file_exists).
std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The programs that hold a file open, by name as UTF-8 (Windows: Restart Manager's application
// names); empty where unknown or when the system cannot say.
std::vector<std::string> programs_holding(const std::filesystem::path& path);

// True when the two file names name the same entry in one folder: compared as the OS does (Windows:
// ignoring case, with its own case mapping), exactly elsewhere.
bool same_file_name(const std::filesystem::path& a, const std::filesystem::path& b);

// The longest path (in the OS's own units) the file calls of this layer can use. Windows: 32,767
// UTF-16 units of the extended-length form less its longest prefix ("\\?\UNC\"); each name in the
// path is still limited to 255 units. Calls that bypass this layer stay at MAX_PATH (260).
std::size_t path_length_limit();
// The length of a path in those units (UTF-16 code units on Windows, bytes elsewhere).
std::size_t native_path_length(const std::filesystem::path& path);

// Swaps two directory entries atomically where the OS can (Linux: renameat2 RENAME_EXCHANGE).
// Returns std::errc::not_supported when the file system cannot, so callers use their fallback.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes a directory to disk (used around the updater's swap). A file is flushed on POSIX (opened
// read-only); on Windows, where a flush needs write access that a scanner holding the file refuses,
// a file is never reopened: the call only checks that it exists. Writers flush with sync_file.
std::error_code sync_path(const std::filesystem::path& path);
// Flushes an open file through its own handle (C buffers, then the OS's), so nothing is reopened
// with write access, which a scanner holding the file refuses.
std::error_code sync_file(std::FILE* file);

struct ProcessStart {
    std::filesystem::path program;       // absolute
    std::vector<std::string> arguments;  // without the program itself
    std::filesystem::path working_directory;
    bool own_session = false;          // detach from the launcher's session (updater)
    bool hide_window = false;          // Windows: CREATE_NO_WINDOW
    bool unicode_environment = false;  // Windows: CREATE_UNICODE_ENVIRONMENT
    std::string windows_command_line;  // Windows: the exact text for CreateProcessW, when not empty
};

// One argument in the Windows convention that CommandLineToArgvW reverses (quoted when empty or
// holding a space or tab). Fails for an argument holding NUL.
std::expected<std::string, std::string> quote_windows_argument(std::string_view argument);

// "program" then each argument after one space. Fails for a NUL anywhere or a quote in the program.
std::expected<std::string, std::string> build_command_line(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);

// Starts the process with the launcher's environment and standard handles, no other inherited
// descriptors, and never waits for it. Returns its id.
std::expected<ProcessId, std::error_code> start_process(const ProcessStart& start);

ProcessId current_process_id();

// The processors this process may run on (its affinity), at least 1: what sizes a pool of workers.
// std::thread::hardware_concurrency counts the whole machine, so a process held to 2 of 16 cores
// would start 16 threads.
unsigned usable_cores();

// True when the stream is an interactive terminal (Windows: a console, not a pipe, file or NUL).
bool is_terminal(std::FILE* stream);

// True when the process has ended (or never existed) within the limit.
bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit);

// The same for a process that was created before the calling one (the launcher that started the
// updater): a process with that id created after the calling process is not the one meant (the id
// was reused) and counts as ended. Windows compares creation times, Linux start times in /proc.
bool wait_for_caller_exit(ProcessId pid, std::chrono::milliseconds limit);

// The CreateProcessW creation flags a start asks for: CREATE_NO_WINDOW (0x08000000) and
// CREATE_UNICODE_ENVIRONMENT (0x400). Pure, so every build can check them.
constexpr std::uint32_t windows_creation_flags(const ProcessStart& start) {
    return (start.hide_window ? 0x08000000u : 0u) | (start.unicode_environment ? 0x400u : 0u);
}

// An exclusive advisory lock on a file or folder, held until the object is destroyed or the process
// ends (also by a kill). The updater holds one on the installation root so two never work at once.
class ExclusiveLock {
public:
    ExclusiveLock() = default;
    explicit ExclusiveLock(std::intptr_t handle) : handle_(handle) {}
    ExclusiveLock(ExclusiveLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    ExclusiveLock& operator=(ExclusiveLock&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ~ExclusiveLock();

private:
    std::intptr_t handle_ = -1;
};

// Blocks until the lock is held; the path must exist. Windows: LockFileEx on a file; a folder, which
// takes no byte-range lock, gets a system-wide mutex named after its volume and file index (so within
// one thread a folder's lock is re-entrant; other threads and processes wait as on POSIX).
std::expected<ExclusiveLock, std::error_code> lock_exclusive(const std::filesystem::path& path);

// The same lock without waiting: nullopt while another process holds it.
std::expected<std::optional<ExclusiveLock>, std::error_code> try_lock_exclusive(
    const std::filesystem::path& path);

// The user's "apps use light theme" setting (Windows registry); nullopt where there is none, and
// always on other systems.
std::optional<bool> apps_use_light_theme();

// The current user's system proxy for an HTTPS request to `url`, as a curl proxy URL; nullopt for a
// direct connection, and always on other systems. Windows: where the user's settings ask for it, the
// proxy an automatically detected (WPAD) or configured (PAC) script names for `url`; when neither
// gives an answer, the Internet Options manual proxy unless its bypass list holds the host. The
// automatic part waits a few seconds at most.
std::optional<std::string> system_proxy(std::string_view url);

// The HTTPS proxy of an Internet Options list ("http=a:80;https=b:443", or one "host:port" for
// every scheme) as a curl proxy URL; nullopt when the list names none for HTTPS.
std::optional<std::string> proxy_from_windows_list(std::string_view list);

// The proxy of a script's answer as Windows hands it over: a list in the form above whose first
// entry is used, where "DIRECT" means no proxy (nullopt).
std::optional<std::string> proxy_from_script_answer(std::string_view list);

// Whether `url`'s host is on an Internet Options bypass list ("<local>;*.corp.example;10.*"):
// entries are separated by semicolons or spaces, '*' matches any run of characters, letter case does
// not count, an entry may name a scheme ("https://host") and a port ("host:8443"); "<local>" matches
// every host name without a dot.
bool proxy_bypassed(std::string_view bypass_list, std::string_view url);

// A stop request from the user (Ctrl+C, SIGINT, SIGTERM) for a console server. prepare_stop_wait()
// runs before any thread starts, so every thread leaves the request to wait_for_stop(); request_stop()
// wakes it from inside the program.
void prepare_stop_wait();
void wait_for_stop();
void request_stop();

// Lets a listening socket rebind over connections left in TIME_WAIT without sharing the port with a
// second listener (Windows does that by default).
void allow_address_reuse(std::intptr_t socket);

// A loaded shared library. It is never unloaded: the process ends with _Exit while code from it may
// still be on a stack.
struct ModuleHandle {
    void* native = nullptr;
};

// Loads a shared library with all its symbols resolved now and kept to itself (dlopen RTLD_NOW |
// RTLD_LOCAL, LoadLibraryW). A missing, truncated or damaged file is refused before the loader
// sees it. The error names the file and says which, or is the loader's own text.
std::expected<ModuleHandle, std::string> load_module(const std::filesystem::path& path);

// The address of an exported symbol, or nullptr when the library has none of that name.
void* module_symbol(ModuleHandle module, const char* name);

// Runs a helper program to its end with our standard handles and environment: `program` is a path,
// or a bare name looked up on PATH. Its exit status (128 + the signal that ended it on POSIX).
std::expected<int, std::error_code> run_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

}  // namespace zorvan::platform
