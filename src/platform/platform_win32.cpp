// Windows implementation of the platform facilities: wide paths and UTF-16 text meet the program's
// UTF-8 here. Implements: text/path conversion, arguments, executable path, file kind, open, create,
// remove, rename/replace, sync, process start and wait, the exclusive lock, modules, stop requests,
// the light/dark app setting and the system proxy.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <winhttp.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <thread>

#include "platform/platform.hpp"

namespace zorvan::platform {

namespace {

// Unpaired surrogates become U+FFFD (the converter's default without WC_ERR_INVALID_CHARS).
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

// Bytes that are not UTF-8 become U+FFFD; the exact form is only needed for text we wrote ourselves.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

// The errors callers compare or show map to the portable conditions, so messages read as on Linux.
std::error_code win32_error(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_DRIVE:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_DIR_NOT_EMPTY:
            return std::make_error_code(std::errc::directory_not_empty);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return std::make_error_code(std::errc::invalid_argument);
        case ERROR_NOT_SAME_DEVICE:
            return std::make_error_code(std::errc::cross_device_link);
        case ERROR_WRITE_PROTECT:
            return std::make_error_code(std::errc::read_only_file_system);
        case ERROR_BAD_EXE_FORMAT:
            return std::make_error_code(std::errc::executable_format_error);
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return std::make_error_code(std::errc::not_supported);
        default:
            return {static_cast<int>(code), std::system_category()};
    }
}

std::error_code last_error() {
    return win32_error(GetLastError());
}

void set_errno_from_last_error() {
    const std::error_code error = last_error();
    errno = error.category() == std::generic_category() ? error.value() : EIO;
}

// The system's own text for an error, without the trailing line break.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

// Others may read, write, rename and delete what we hold open, as on POSIX. A program that holds a
// file without read sharing still makes our read fail, which the package check reports.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string to_utf8(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text));
}

std::string to_generic_utf8(const std::filesystem::path& path) {
    return narrow(path.generic_wstring());
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(list[i]));
    LocalFree(list);
    return out;
}

std::expected<std::filesystem::path, std::error_code> executable_path() {
    // Long paths go beyond MAX_PATH; the result is cut short (and the size returned) until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::unexpected(last_error());
        if (length < size) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768 * 2)
            return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        buffer.resize(buffer.size() * 2);
    }
}

FileKind file_kind(const std::filesystem::path& path) {
    // A handle opened for attributes only follows links and opens folders; it needs no share rights.
    Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) return FileKind::missing;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::directory : FileKind::regular;
    }
    // Devices ("CON", "NUL") and pipes open too, but they are not files.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return FileKind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return FileKind::missing;
    return info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::directory : FileKind::regular;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    const char kind = mode ? mode[0] : '\0';
    if (kind != 'r' && kind != 'w' && kind != 'a') {
        errno = EINVAL;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    const bool exclusive = std::strchr(mode, 'x') != nullptr;
    const bool binary = std::strchr(mode, 'b') != nullptr;
    DWORD access = 0;
    DWORD disposition = 0;
    int flags = binary ? _O_BINARY : _O_TEXT;
    switch (kind) {
        case 'r':
            access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
            disposition = OPEN_EXISTING;
            flags |= update ? _O_RDWR : _O_RDONLY;
            break;
        case 'w':
            access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
            disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
            flags |= update ? _O_RDWR : _O_WRONLY;
            break;
        default:
            access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
            disposition = exclusive ? CREATE_NEW : OPEN_ALWAYS;
            flags |= (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
            break;
    }
    Handle handle(
        CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        set_errno_from_last_error();
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
    if (fd == -1) return nullptr;
    handle.release();
    // The C library knows no "x"; the file exists by now anyway.
    std::string fd_mode;
    for (const char* c = mode; *c; ++c)
        if (*c != 'x') fd_mode += *c;
    std::FILE* file = _fdopen(fd, fd_mode.c_str());
    if (!file) _close(fd);
    return file;
}

namespace {

// Only the current user may open the file: a protected DACL with one entry for the user's SID.
std::expected<std::wstring, std::error_code> owner_only_descriptor() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::unexpected(last_error());
    Handle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::unexpected(last_error());
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return std::unexpected(last_error());
    std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return descriptor;
}

}  // namespace

std::error_code create_private_file(const std::filesystem::path& path, std::string_view content) {
    auto text = owner_only_descriptor();
    if (!text) return text.error();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return last_error();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    Handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::error_code open_error = file.valid() ? std::error_code{} : last_error();
    LocalFree(descriptor);
    if (open_error) return open_error;
    std::error_code error;
    std::size_t written = 0;
    while (!error && written < content.size()) {
        DWORD piece = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 20));
        if (!WriteFile(file.get(), content.data() + written, wanted, &piece, nullptr) || piece == 0)
            error = last_error();
        written += piece;
    }
    if (!error && !FlushFileBuffers(file.get())) error = last_error();
    if (!CloseHandle(file.release()) && !error) error = last_error();
    if (error) DeleteFileW(path.c_str());
    return error;
}

std::error_code remove_file(const std::filesystem::path& path) {
    if (DeleteFileW(path.c_str())) return {};
    const DWORD code = GetLastError();
    // POSIX removes a read-only file too; Windows wants the attribute cleared first.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
            DeleteFileW(path.c_str()))
            return {};
    }
    return win32_error(code);
}

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return last_error();
}

EntryKind entry_kind(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return EntryKind::missing;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    return EntryKind::regular;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_folder(
    const std::filesystem::path& folder) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::vector<std::filesystem::path> names;
    do {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
    } while (FindNextFileW(find, &data));
    const DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) return std::unexpected(win32_error(code));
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
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (kind == EntryKind::directory) {
        auto names = list_folder(path);
        if (!names) return names.error();
        std::error_code first;
        for (const auto& name : *names) {
            const std::error_code error = remove_tree(path / name);
            if (error && !first) first = error;
        }
        if (first) return first;
    }
    // A link to a folder is removed as a folder entry, never through its target.
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return win32_error(code);
}

std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    const EntryKind source = entry_kind(from);
    if (source == EntryKind::missing) return std::make_error_code(std::errc::no_such_file_or_directory);
    const EntryKind target = entry_kind(to);
    if (target == EntryKind::missing) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
        const std::error_code error = last_error();
        if (source != EntryKind::directory || error != std::errc::permission_denied) return error;
        if (!CreateDirectoryW(to.c_str(), nullptr)) return error;
    } else if (source != EntryKind::directory || target != EntryKind::directory) {
        return std::make_error_code(std::errc::file_exists);
    }
    auto names = list_folder(from);
    if (!names) return names.error();
    for (const auto& name : *names)
        if (std::error_code error = move_tree(from / name, to / name)) return error;
    if (!RemoveDirectoryW(from.c_str())) return last_error();
    return {};
}

std::vector<std::string> programs_holding(const std::filesystem::path&) {
    return {};
}

bool same_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& left = a.native();
    const std::wstring& right = b.native();
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

std::size_t path_length_limit() {
    return MAX_PATH - 1;
}

std::size_t native_path_length(const std::filesystem::path& path) {
    return path.native().size();
}

std::error_code sync_file(std::FILE* file) {
    if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
    if (std::fflush(file) != 0) return std::make_error_code(std::errc::io_error);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) return last_error();
    return {};
}

std::error_code exchange_paths(const std::filesystem::path&, const std::filesystem::path&) {
    // No atomic exchange of two folders on Windows: callers replace through their journal.
    return std::make_error_code(std::errc::not_supported);
}

std::error_code sync_path(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    Handle handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
    if (handle.valid() && FlushFileBuffers(handle.get())) return {};
    const DWORD code = GetLastError();
    // A folder's entries are in the file system's journal and our renames are written through, so a
    // folder that refuses to be flushed is as durable as it gets.
    if (folder &&
        (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER))
        return {};
    return win32_error(code);
}

std::expected<ProcessId, std::error_code> start_process(const ProcessStart& start) {
    if (start.program.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::error_code absolute_error;
    const std::filesystem::path program = std::filesystem::absolute(start.program, absolute_error);
    if (absolute_error) return std::unexpected(absolute_error);
    std::string text = start.windows_command_line;
    if (text.empty()) {
        auto built = build_command_line(program, start.arguments);
        if (!built) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        text = std::move(*built);
    }
    // CreateProcessW may write into the command line, so it gets its own buffer.
    std::wstring command_line = widen(text);
    const std::wstring directory = start.working_directory.native();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        windows_creation_flags(start), nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process))
        return std::unexpected(last_error());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<ProcessId>(process.dwProcessId);
}

ProcessId current_process_id() {
    return static_cast<ProcessId>(GetCurrentProcessId());
}

bool is_terminal(std::FILE* stream) {
    // _isatty is true for every character device, NUL included; only a console has a console mode.
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1) return false;
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit) {
    if (pid <= 0 || pid > static_cast<ProcessId>(MAXDWORD)) return true;  // no such process can exist
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(left);
        Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
        if (process.valid()) {
            const DWORD wait = static_cast<DWORD>(std::min<std::int64_t>(remaining.count(), INFINITE - 1));
            return WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0;
        }
        // An id that names no process any more; the exited process's object is gone with it.
        if (GetLastError() == ERROR_INVALID_PARAMETER) return true;
        // It exists but is not ours to open: look again until the limit.
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(50), remaining));
    }
}

ExclusiveLock::~ExclusiveLock() {
    if (handle_ == -1) return;
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    // A folder's lock is a mutex (released here), a file's a byte-range lock (released by closing);
    // ReleaseMutex on a file handle only fails.
    ReleaseMutex(handle);
    CloseHandle(handle);
}

namespace {

// Waits for the lock when `wait`, else gives nullopt while another process holds it.
std::expected<std::optional<ExclusiveLock>, std::error_code> take_lock(const std::filesystem::path& path,
                                                                       bool wait) {
    Handle object(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(object.get(), &info)) return std::unexpected(last_error());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        OVERLAPPED whole{};
        const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
        if (!LockFileEx(object.get(), flags, 0, MAXDWORD, MAXDWORD, &whole)) {
            if (!wait && GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<ExclusiveLock>();
            return std::unexpected(last_error());
        }
        return std::optional<ExclusiveLock>(ExclusiveLock(reinterpret_cast<std::intptr_t>(object.release())));
    }
    // File systems keep no byte-range locks on folders: a mutex named after the folder's identity
    // (volume and file index, so every spelling of the path meets the same one) stands in. The
    // system releases it when the process ends, also by a kill.
    wchar_t name[80];
    std::swprintf(name, sizeof name / sizeof name[0], L"Global\\folder-lock-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    Handle mutex(CreateMutexW(nullptr, FALSE, name));
    if (!mutex.valid()) return std::unexpected(last_error());
    const DWORD result = WaitForSingleObject(mutex.get(), wait ? INFINITE : 0);
    if (result == WAIT_TIMEOUT && !wait) return std::optional<ExclusiveLock>();
    // An abandoned mutex belonged to a process that ended while holding it: it is ours now.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return std::unexpected(last_error());
    return std::optional<ExclusiveLock>(ExclusiveLock(reinterpret_cast<std::intptr_t>(mutex.release())));
}

}  // namespace

std::expected<ExclusiveLock, std::error_code> lock_exclusive(const std::filesystem::path& path) {
    auto lock = take_lock(path, true);
    if (!lock) return std::unexpected(lock.error());
    return std::move(**lock);
}

std::expected<std::optional<ExclusiveLock>, std::error_code> try_lock_exclusive(
    const std::filesystem::path& path) {
    return take_lock(path, false);
}

std::expected<ModuleHandle, std::string> load_module(const std::filesystem::path& path) {
    // With a full path, the module's own dependencies are looked for in its folder first; a bare name
    // is the loader's to search for. The image loader checks a truncated file itself.
    const DWORD flags = path.is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, flags);
    if (!module) return std::unexpected(to_utf8(path) + ": " + system_message(GetLastError()));
    return ModuleHandle{reinterpret_cast<void*>(module)};
}

void* module_symbol(ModuleHandle module, const char* name) {
    if (!module.native) return nullptr;
    FARPROC address = GetProcAddress(static_cast<HMODULE>(module.native), name);
    void* symbol = nullptr;
    static_assert(sizeof symbol == sizeof address);
    std::memcpy(&symbol, &address, sizeof symbol);
    return symbol;
}

std::optional<bool> apps_use_light_theme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return value != 0;
}

std::optional<std::string> system_proxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    std::optional<std::string> proxy;
    if (config.lpszProxy) proxy = proxy_from_windows_list(narrow(config.lpszProxy));
    for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
        if (text) GlobalFree(text);
    return proxy;
}

namespace {

HANDLE stop_event() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_stop(DWORD) {
    SetEvent(stop_event());
    return TRUE;
}

}  // namespace

void prepare_stop_wait() {
    stop_event();
    SetConsoleCtrlHandler(on_console_stop, TRUE);
}

void wait_for_stop() {
    WaitForSingleObject(stop_event(), INFINITE);
}

void request_stop() {
    SetEvent(stop_event());
}

void allow_address_reuse(std::intptr_t) {
    // Windows rebinds over TIME_WAIT by default, and its SO_REUSEADDR would let a second listener
    // take the port.
}

}  // namespace zorvan::platform
