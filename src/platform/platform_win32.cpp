// Windows implementation of the platform facilities: wide paths and UTF-16 text meet the program's
// UTF-8 here. Implements: text/path conversion, arguments, executable path, file kind, open, create,
// remove, rename/replace, the tree walk, sync, holders of a file, process start and wait, the
// exclusive lock, modules, stop requests, and the light/dark app setting
// (the system proxy is in proxy_win32.cpp).
// Every file call takes the extended-length form of its path (\\?\C:\..., \\?\UNC\...), so
// nothing here is bound by MAX_PATH.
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
#include <restartmanager.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <thread>

#include "platform/platform.hpp"
#include "platform/win32_text.hpp"

namespace zorvan::platform {

namespace {

using win32::narrow;
using win32::widen;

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
    void reset(HANDLE handle) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

// Others may read, write, rename and delete what we hold open, as on POSIX. A program that holds a
// file without read sharing still makes our read fail, which the package check reports.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr std::wstring_view EXTENDED_PREFIX = L"\\\\?\\";
constexpr std::wstring_view EXTENDED_UNC_PREFIX = L"\\\\?\\UNC\\";
constexpr std::wstring_view DEVICE_PREFIX = L"\\\\.\\";

// The longest path the file system calls take in their extended form, in UTF-16 units.
constexpr std::size_t EXTENDED_PATH_LIMIT = 32767;

// The absolute, normalised form Win32 would make of a path ("." and ".." resolved, "/" as "\",
// relative to the current folder); the path itself when even that fails.
std::wstring full_path(const std::wstring& text) {
    std::wstring buffer(std::max<std::size_t>(text.size() + 1, MAX_PATH), L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetFullPathNameW(text.c_str(), size, buffer.data(), nullptr);
        if (length == 0) return text;
        if (length < size) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length + 1);  // too small: the size it needs, terminator included
    }
    return text;
}

// Back from the extended form to the plain drive or UNC form people and other programs read.
std::wstring without_prefix(const std::wstring& text) {
    if (text.starts_with(EXTENDED_UNC_PREFIX)) return L"\\\\" + text.substr(EXTENDED_UNC_PREFIX.size());
    if (text.starts_with(EXTENDED_PREFIX) && text.size() >= 6 && text[5] == L':')
        return text.substr(EXTENDED_PREFIX.size());
    return text;
}

// How long removes and renames keep retrying an entry someone holds.
std::atomic<std::int64_t> retry_budget_ms{8000};

// What scanners, indexers and cloud sync cause while they hold a new file for a moment.
bool held_by_someone(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// A folder whose entries were all deleted can still hold names whose files someone has open
// ("delete pending" until they close them).
bool held_or_pending(DWORD code) {
    return held_by_someone(code) || code == ERROR_DIR_NOT_EMPTY;
}

// One try of a file operation: its Win32 error (0 for success), and whether another try can help.
struct Attempt {
    DWORD code = ERROR_SUCCESS;
    bool final = false;
};

// Runs `attempt` again with a doubling pause (50 ms up to 1 s) while it fails with an error
// `retry_on` accepts, for at most `budget` in all. Returns the last error, 0 on success.
template <class Try>
DWORD with_retries(Try&& attempt, bool (*retry_on)(DWORD), std::chrono::milliseconds budget) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause(50);
    for (;;) {
        const Attempt result = attempt();
        if (result.code == ERROR_SUCCESS || result.final || !retry_on(result.code)) return result.code;
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (spent >= budget) return result.code;
        Sleep(static_cast<DWORD>(std::min(pause, budget - spent).count()));
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

std::chrono::milliseconds current_retry_budget() {
    return std::chrono::milliseconds(retry_budget_ms.load());
}

bool is_link(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_REPARSE_POINT;
}

bool is_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(attributes);
}

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The attributes a file may be given, without read-only (none at all is "normal").
DWORD without_read_only(DWORD attributes) {
    constexpr DWORD SETTABLE = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD cleared = attributes & SETTABLE & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared;
}

// Opens a link itself, never what it points to, and checks that the handle is on the reparse point
// before anything is done through it. Wine shows a Unix symbolic link to a folder as a reparse-point
// folder, yet opens, renames and deletes what it points to; there the check fails and the link is
// left alone (ERROR_NOT_SUPPORTED).
DWORD open_link(const std::wstring& path, DWORD access, Handle& link) {
    link.reset(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!link.valid()) return GetLastError();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    DWORD code = ERROR_SUCCESS;
    if (!GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag))
        code = GetLastError();
    else if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag == 0)
        code = ERROR_NOT_SUPPORTED;
    if (code) link.reset(INVALID_HANDLE_VALUE);
    return code;
}

// Clears the read-only attribute (Windows refuses to delete or replace such an entry, also a
// folder). A link's own attribute is changed through a handle to the link, never its target's.
void clear_read_only(const std::wstring& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return;
    if (!is_link(attributes)) {
        SetFileAttributesW(path.c_str(), without_read_only(attributes));
        return;
    }
    Handle link(INVALID_HANDLE_VALUE);
    if (open_link(path, FILE_WRITE_ATTRIBUTES, link)) return;
    FILE_BASIC_INFO info{};
    info.FileAttributes = without_read_only(attributes);  // times left at zero stay as they are
    SetFileInformationByHandle(link.get(), FileBasicInfo, &info, sizeof info);
}

// Deletes a link itself, through the handle open_link checked: a link to a folder goes whatever its
// target holds, and the target is never opened. Where the check fails nothing is deleted.
DWORD delete_link(const std::wstring& path, std::chrono::milliseconds budget) {
    return with_retries(
        [&] {
            Handle link(INVALID_HANDLE_VALUE);
            if (const DWORD code = open_link(path, DELETE | FILE_WRITE_ATTRIBUTES, link))
                return Attempt{code};
            FILE_BASIC_INFO basic{};
            if (!GetFileInformationByHandleEx(link.get(), FileBasicInfo, &basic, sizeof basic))
                return Attempt{GetLastError()};
            if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
                FILE_BASIC_INFO cleared{};
                cleared.FileAttributes = without_read_only(basic.FileAttributes);
                if (!SetFileInformationByHandle(link.get(), FileBasicInfo, &cleared, sizeof cleared))
                    return Attempt{GetLastError()};
            }
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            if (!SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition,
                                            sizeof disposition))
                return Attempt{GetLastError()};
            return Attempt{};  // gone when the handle closes
        },
        held_by_someone, budget);
}

// Deletes an entry that is not a real folder: a file, or a link of either kind itself.
DWORD delete_entry(const std::wstring& path, DWORD attributes, std::chrono::milliseconds budget) {
    if (is_link(attributes)) return delete_link(path, budget);
    clear_read_only(path, attributes);
    return with_retries([&] { return DeleteFileW(path.c_str()) ? Attempt{} : Attempt{GetLastError()}; },
                        held_by_someone, budget);
}

DWORD remove_empty_folder(const std::wstring& path, DWORD attributes, std::chrono::milliseconds budget) {
    clear_read_only(path, attributes);
    return with_retries([&] { return RemoveDirectoryW(path.c_str()) ? Attempt{} : Attempt{GetLastError()}; },
                        held_or_pending, budget);
}

// Calls `visit(name, attributes)` for each entry of a folder (its extended path), "." and ".."
// left out. Returns the listing's error, 0 when it went through.
template <class Visit>
DWORD for_each_entry(const std::wstring& folder, Visit&& visit) {
    std::wstring pattern = folder;
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Only a drive's root has no "." entry: nothing matched means an empty folder there.
        if (code == ERROR_FILE_NOT_FOUND && is_folder(GetFileAttributesW(folder.c_str()))) return 0;
        return code;
    }
    do {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") visit(std::wstring(name), data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    const DWORD code = GetLastError();
    FindClose(find);
    return code == ERROR_NO_MORE_FILES ? 0 : code;
}

std::wstring child(const std::wstring& folder, const std::wstring& name) {
    return folder.ends_with(L'\\') ? folder + name : folder + L'\\' + name;
}

// One walk's state: once an entry stayed held through its retries, the rest get one try each, so
// a tree of held files does not wait the budget once per file.
struct Walk {
    std::chrono::milliseconds budget = current_retry_budget();
    void spent(DWORD code) {
        if (held_or_pending(code)) budget = std::chrono::milliseconds(0);
    }
};

DWORD remove_entry(const std::wstring& path, DWORD attributes, Walk& walk) {
    if (!is_folder(attributes)) {
        const DWORD code = delete_entry(path, attributes, walk.budget);
        walk.spent(code);
        return is_missing(code) ? 0 : code;
    }
    // Cleared first: where a read-only folder also guards its entries (Wine maps it to the Unix
    // write bit), they could not go otherwise.
    clear_read_only(path, attributes);
    DWORD first = 0;
    const DWORD listed = for_each_entry(path, [&](const std::wstring& name, DWORD entry_attributes) {
        const DWORD code = remove_entry(child(path, name), entry_attributes, walk);
        if (code && !first) first = code;
    });
    if (first) return first;
    if (listed) return is_missing(listed) ? 0 : listed;
    const DWORD code =
        remove_empty_folder(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY), walk.budget);
    walk.spent(code);
    return is_missing(code) ? 0 : code;
}

// Renames one entry to a name that must be free (no replacing), retrying while it is held.
DWORD rename_entry(const std::wstring& from, const std::wstring& to) {
    return with_retries(
        [&] {
            if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return Attempt{};
            const DWORD code = GetLastError();
            // Something appeared at `to`: no try after this one can succeed.
            return Attempt{code, GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES};
        },
        held_by_someone, current_retry_budget());
}

DWORD move_entry(const std::wstring& from, const std::wstring& to) {
    const DWORD source = GetFileAttributesW(from.c_str());
    if (source == INVALID_FILE_ATTRIBUTES) return GetLastError();
    const DWORD target = GetFileAttributesW(to.c_str());
    if (target == INVALID_FILE_ATTRIBUTES) {
        if (is_link(source)) {
            // Renamed only where the system renames the link itself (see open_link).
            Handle link(INVALID_HANDLE_VALUE);
            if (const DWORD code = open_link(from, 0, link)) return code;
        }
        if (!is_folder(source)) return rename_entry(from, to);
        // A folder goes as a whole when it can; Windows refuses while a file below it is open.
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD code = GetLastError();
        if (!held_by_someone(code)) return code;
        if (!CreateDirectoryW(to.c_str(), nullptr)) return code;
    } else if (!is_folder(source) || !is_folder(target)) {
        return ERROR_ALREADY_EXISTS;
    }
    clear_read_only(from, source);
    DWORD first = 0;
    const DWORD listed = for_each_entry(from, [&](const std::wstring& name, DWORD) {
        if (!first) first = move_entry(child(from, name), child(to, name));
    });
    if (first) return first;
    if (listed) return listed;
    return remove_empty_folder(from, source & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY),
                               current_retry_budget());
}

// The length of a path's root in its extended form ("\\?\C:\", "\\?\UNC\server\share\").
std::size_t root_length(const std::wstring& path) {
    if (path.starts_with(EXTENDED_UNC_PREFIX)) {
        const std::size_t server = path.find(L'\\', EXTENDED_UNC_PREFIX.size());
        const std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        return share == std::wstring::npos ? path.size() : share + 1;
    }
    const std::size_t first = path.find(L'\\', EXTENDED_PREFIX.size());
    return first == std::wstring::npos ? path.size() : first + 1;
}

}  // namespace

std::wstring extended_length_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    if (text.empty() || text.starts_with(EXTENDED_PREFIX) || text.starts_with(DEVICE_PREFIX)) return text;
    const std::wstring full = full_path(text);
    // Device names ("NUL") come back in the device form, which takes no prefix.
    if (full.starts_with(EXTENDED_PREFIX) || full.starts_with(DEVICE_PREFIX)) return full;
    if (full.starts_with(L"\\\\")) return std::wstring(EXTENDED_UNC_PREFIX) + full.substr(2);
    if (full.size() >= 2 && full[1] == L':') return std::wstring(EXTENDED_PREFIX) + full;
    return full;
}

std::chrono::milliseconds retry_budget() {
    return current_retry_budget();
}

void set_retry_budget(std::chrono::milliseconds budget) {
    retry_budget_ms.store(std::max<std::int64_t>(budget.count(), 0));
}

namespace {

// The shorter name for extended_length_path inside this file.
std::wstring ext(const std::filesystem::path& path) {
    return extended_length_path(path);
}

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

namespace {

std::expected<std::wstring, std::error_code> module_file_name() {
    // Long paths go beyond MAX_PATH; the result is cut short (and the size returned) until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::unexpected(last_error());
        if (length < size) {
            buffer.resize(length);
            return buffer;
        }
        if (buffer.size() >= EXTENDED_PATH_LIMIT * 2)
            return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        buffer.resize(buffer.size() * 2);
    }
}

// The path as the file system spells it (started as "...\GAME\zorvan.exe", the folder's own
// "game"), in its plain drive or UNC form; empty when the system cannot say.
std::wstring final_path(const std::wstring& path) {
    Handle file(CreateFileW(extended_length_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(), size,
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < size) {
            buffer.resize(length);
            return without_prefix(buffer);
        }
        buffer.resize(length + 1);
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> executable_path() {
    // Worked out once: the program does not move while it runs, and every caller sees one spelling.
    static const std::expected<std::filesystem::path, std::error_code> path =
        []() -> std::expected<std::filesystem::path, std::error_code> {
        auto name = module_file_name();
        if (!name) return std::unexpected(name.error());
        const std::wstring final = final_path(*name);
        return std::filesystem::path(final.empty() ? without_prefix(*name) : final);
    }();
    return path;
}

FileKind file_kind(const std::filesystem::path& path) {
    // A handle opened for attributes only follows links and opens folders; it needs no share rights.
    const std::wstring name = ext(path);
    Handle handle(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) return FileKind::missing;
        const DWORD attributes = GetFileAttributesW(name.c_str());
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
    Handle handle(CreateFileW(ext(path).c_str(), access, SHARE_ALL, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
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

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read_at(std::uint64_t offset,
                                                                  std::span<unsigned char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        // Each read names its own offset in the OVERLAPPED, so the handle's file pointer, which the
        // read does move, never matters to another thread's read.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out.data() + done, want, &got, &position)) {
            // A synchronous read at an offset past the end fails with this instead of reading nothing.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::expected<ReadOnlyFile, std::error_code> open_read_only(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(ext(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return ReadOnlyFile(reinterpret_cast<std::intptr_t>(handle));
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
    const std::wstring name = ext(path);
    Handle file(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
    if (error) DeleteFileW(name.c_str());
    return error;
}

std::error_code remove_file(const std::filesystem::path& path) {
    const std::wstring name = ext(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (is_folder(attributes)) return std::make_error_code(std::errc::is_a_directory);
    const DWORD code = delete_entry(name, attributes, current_retry_budget());
    return code ? win32_error(code) : std::error_code{};
}

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::wstring source = ext(from);
    const std::wstring target = ext(to);
    const DWORD code = with_retries(
        [&] {
            if (MoveFileExW(source.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return Attempt{};
            const DWORD error = GetLastError();
            if (error != ERROR_ACCESS_DENIED) return Attempt{error};
            const DWORD replaced = GetFileAttributesW(target.c_str());
            if (replaced == INVALID_FILE_ATTRIBUTES) return Attempt{error};
            // Only a file is ever replaced; a folder in the way stays refused however long we try.
            if ((replaced & FILE_ATTRIBUTE_DIRECTORY) ||
                (GetFileAttributesW(source.c_str()) & FILE_ATTRIBUTE_DIRECTORY))
                return Attempt{error, true};
            if (replaced & FILE_ATTRIBUTE_READONLY) {
                clear_read_only(target, replaced);
                if (MoveFileExW(source.c_str(), target.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                    return Attempt{};
                return Attempt{GetLastError()};
            }
            return Attempt{error};
        },
        held_by_someone, current_retry_budget());
    return code ? win32_error(code) : std::error_code{};
}

EntryKind entry_kind(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(ext(path).c_str(), GetFileExInfoStandard, &data)) return EntryKind::missing;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    return EntryKind::regular;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_folder(
    const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    const DWORD code =
        for_each_entry(ext(folder), [&](const std::wstring& name, DWORD) { names.emplace_back(name); });
    if (code) return std::unexpected(win32_error(code));
    return names;
}

std::error_code create_folders(const std::filesystem::path& folder) {
    std::wstring path = ext(folder);
    const std::size_t root = root_length(path);
    while (path.size() > root && path.ends_with(L'\\')) path.pop_back();
    // Up to the first folder that is there, then down again creating each missing one.
    std::vector<std::size_t> missing;
    std::size_t end = path.size();
    while (end > root) {
        const DWORD attributes = GetFileAttributesW(path.substr(0, end).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (!is_missing(GetLastError())) break;  // let the creation below say what is wrong
        missing.push_back(end);
        const std::size_t separator = path.rfind(L'\\', end - 1);
        if (separator == std::wstring::npos || separator < root) break;
        end = separator;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::wstring part = path.substr(0, *it);
        if (CreateDirectoryW(part.c_str(), nullptr)) continue;
        const DWORD code = GetLastError();
        // Made by someone else meanwhile is as good.
        if (code == ERROR_ALREADY_EXISTS && (GetFileAttributesW(part.c_str()) & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        return win32_error(code);
    }
    return {};
}

std::error_code remove_tree(const std::filesystem::path& path) {
    const std::wstring name = ext(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return is_missing(code) ? std::error_code{} : win32_error(code);
    }
    Walk walk;
    const DWORD code = remove_entry(name, attributes, walk);
    return code ? win32_error(code) : std::error_code{};
}

std::error_code move_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    const DWORD code = move_entry(ext(from), ext(to));
    return code ? win32_error(code) : std::error_code{};
}

std::vector<std::string> programs_holding(const std::filesystem::path& path) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return {};
    struct EndSession {
        DWORD session;
        ~EndSession() { RmEndSession(session); }
    } end{session};
    // The plain form where it fits, as other programs name the file.
    const std::wstring extended = ext(path);
    const std::wstring plain = without_prefix(extended);
    LPCWSTR files[] = {plain.size() < MAX_PATH ? plain.c_str() : extended.c_str()};
    if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return {};
    std::vector<RM_PROCESS_INFO> holders(4);
    for (int attempt = 0; attempt < 4; ++attempt) {
        UINT needed = 0;
        UINT count = static_cast<UINT>(holders.size());
        DWORD reasons = 0;
        const DWORD result = RmGetList(session, &needed, &count, holders.data(), &reasons);
        if (result == ERROR_MORE_DATA) {
            holders.resize(needed + 4);  // more may have opened it meanwhile
            continue;
        }
        if (result != ERROR_SUCCESS) return {};
        std::vector<std::string> names;
        for (UINT i = 0; i < count && i < holders.size(); ++i) {
            const RM_PROCESS_INFO& holder = holders[i];
            const std::wstring_view app(holder.strAppName,
                                        wcsnlen(holder.strAppName, CCH_RM_MAX_APP_NAME + 1));
            std::string name =
                app.empty() ? "process " + std::to_string(holder.Process.dwProcessId) : narrow(app);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        return names;
    }
    return {};
}

bool same_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& left = a.native();
    const std::wstring& right = b.native();
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

std::size_t path_length_limit() {
    // Extended-length paths: the system's limit less the longest prefix this layer puts in front.
    return EXTENDED_PATH_LIMIT - EXTENDED_UNC_PREFIX.size();
}

std::size_t native_path_length(const std::filesystem::path& path) {
    return path.native().size();
}

std::filesystem::path file_call_path(const std::filesystem::path& path) {
    return std::filesystem::path(ext(path));
}

std::expected<std::uint64_t, std::error_code> file_size(const std::filesystem::path& path) {
    // Through a handle, so a link counts by what it points to, as on POSIX.
    Handle file(CreateFileW(ext(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info))
        return std::unexpected(last_error());
    if (info.Directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
}

std::error_code set_file_mode(std::FILE* file, std::filesystem::perms mode) {
    if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return last_error();
    const bool read_only = (mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
    if (read_only == static_cast<bool>(info.FileAttributes & FILE_ATTRIBUTE_READONLY)) return {};
    FILE_BASIC_INFO changed{};  // times left at zero stay as they are
    changed.FileAttributes =
        read_only ? (without_read_only(info.FileAttributes) & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) |
                        FILE_ATTRIBUTE_READONLY
                  : without_read_only(info.FileAttributes);
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &changed, sizeof changed)) return last_error();
    return {};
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
    const std::wstring name = ext(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // A file is flushed through its writer's handle (sync_file): FlushFileBuffers wants write access,
    // and reopening for write is what a scanner holding the new file refuses, so it is never tried.
    // What the writer closed unflushed is in the system's cache, which writes it out on its own.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    Handle handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid() && FlushFileBuffers(handle.get())) return {};
    const DWORD code = GetLastError();
    // A folder's entries are in the file system's journal and our renames are written through, so a
    // folder that refuses to be flushed is as durable as it gets.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER ||
        code == ERROR_SHARING_VIOLATION)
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
    // The program in its plain form where that fits in MAX_PATH, else the extended form, which
    // CreateProcessW takes. The working folder has no extended form (the current folder is limited
    // to MAX_PATH): a longer one is given by its short name where the volume keeps those.
    const std::wstring extended_program = ext(program);
    std::wstring program_name = without_prefix(extended_program);
    if (program_name.size() >= MAX_PATH) program_name = extended_program;
    std::wstring directory;
    if (!start.working_directory.empty()) {
        const std::wstring extended_directory = ext(start.working_directory);
        directory = without_prefix(extended_directory);
        if (directory.size() >= MAX_PATH - 1) {
            std::wstring short_name(extended_directory.size() + 1, L'\0');
            const DWORD length = GetShortPathNameW(extended_directory.c_str(), short_name.data(),
                                                   static_cast<DWORD>(short_name.size()));
            short_name.resize(length < short_name.size() ? length : 0);
            directory = without_prefix(short_name);
            if (directory.empty() || directory.size() >= MAX_PATH - 1)
                return std::unexpected(std::make_error_code(std::errc::filename_too_long));
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program_name.c_str(), command_line.data(), nullptr, nullptr, FALSE,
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

unsigned usable_cores() {
    // The mask covers the process's processor group (64 processors at most), which is where its
    // threads run unless they are moved to another group.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1) ++count;
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool is_terminal(std::FILE* stream) {
    // _isatty is true for every character device, NUL included; only a console has a console mode.
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1) return false;
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

namespace {

std::uint64_t file_time(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// When a process was created; nullopt when the system will not say.
std::optional<std::uint64_t> creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return file_time(created);
}

// Waits for the process with that id; with `older_than_us`, one created after this process is not
// the one meant (its id was reused) and counts as ended.
bool wait_for_exit(ProcessId pid, std::chrono::milliseconds limit, bool older_than_us) {
    if (pid <= 0 || pid > static_cast<ProcessId>(MAXDWORD)) return true;  // no such process can exist
    const std::optional<std::uint64_t> our_start =
        older_than_us ? creation_time(GetCurrentProcess()) : std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(left);
        Handle process(OpenProcess(SYNCHRONIZE | (our_start ? PROCESS_QUERY_LIMITED_INFORMATION : 0), FALSE,
                                   static_cast<DWORD>(pid)));
        // A process we may wait on but not query is waited on without the comparison.
        if (!process.valid() && our_start && GetLastError() == ERROR_ACCESS_DENIED)
            process.reset(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
        if (process.valid()) {
            if (our_start) {
                const std::optional<std::uint64_t> its_start = creation_time(process.get());
                if (its_start && *its_start > *our_start) return true;
            }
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

}  // namespace

bool wait_for_process_exit(ProcessId pid, std::chrono::milliseconds limit) {
    return wait_for_exit(pid, limit, false);
}

bool wait_for_caller_exit(ProcessId pid, std::chrono::milliseconds limit) {
    return wait_for_exit(pid, limit, true);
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
    Handle object(CreateFileW(ext(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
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
    const bool full = path.is_absolute();
    HMODULE module = LoadLibraryExW(full ? ext(path).c_str() : path.c_str(), nullptr,
                                    full ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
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

std::expected<int, std::error_code> run_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
    if (program.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::filesystem::path resolved = program;
    if (!program.has_parent_path()) {
        // A bare name: PATH, as the command prompt would look (".exe" added when it has none).
        std::wstring found(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = SearchPathW(nullptr, program.c_str(), L".exe",
                                             static_cast<DWORD>(found.size()), found.data(), nullptr);
            if (length == 0) return std::unexpected(last_error());
            if (length < found.size()) {
                found.resize(length);
                break;
            }
            found.resize(length);
        }
        resolved = found;
    }
    auto text = build_command_line(resolved, arguments);
    if (!text) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::wstring command_line = widen(*text);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(resolved.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return std::unexpected(last_error());
    CloseHandle(process.hThread);
    Handle owned(process.hProcess);
    DWORD code = 0;
    if (WaitForSingleObject(owned.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(owned.get(), &code))
        return std::unexpected(last_error());
    return static_cast<int>(code);
}

}  // namespace zorvan::platform
