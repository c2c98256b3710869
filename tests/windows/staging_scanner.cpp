// A stand-in for real-time antivirus, an indexer or cloud sync: it watches an installation root and
// opens each new file below a ".staging-*" folder for a while, reading and sharing only reading, so
// nobody may rename, remove or write it meanwhile.
//   staging-scanner ROOT HOLD-MS LOG-FILE STOP-FILE
// LOG-FILE gets "watching" once it looks, then one "held NAME" line per file it held (NAME below
// ROOT); it ends, releasing everything, once STOP-FILE exists.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

struct Held {
    HANDLE handle;
    ULONGLONG until;
};

class Scanner {
public:
    Scanner(std::wstring root, ULONGLONG hold, FILE* log) : root_(std::move(root)), hold_(hold), log_(log) {}

    // A file named by a change notification, relative to the root: tried at once and on every look
    // until it opens or goes.
    void noticed(const std::wstring& relative) {
        if (relative.rfind(L".staging-", 0) == 0 && relative.find(L'\\') != std::wstring::npos &&
            seen_.count(relative) == 0)
            pending_.insert(relative);
    }

    // The pending files, every staging folder of the root when `walk_all`, and the release of what was
    // held long enough.
    void look(bool walk_all) {
        if (walk_all)
            for (const std::wstring& name : entries(root_, true))
                if (name.rfind(L".staging-", 0) == 0) walk(name);
        for (auto it = pending_.begin(); it != pending_.end();) {
            const Scan result = scan(*it);
            it = result == Scan::again ? std::next(it) : pending_.erase(it);
        }
        const ULONGLONG now = GetTickCount64();
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->until > now) {
                ++it;
                continue;
            }
            CloseHandle(it->handle);
            it = held_.erase(it);
        }
    }

    void release_all() {
        for (const Held& held : held_) CloseHandle(held.handle);
        held_.clear();
    }

private:
    // Names in a folder: folders when `folders`, else files; links are never entered or opened.
    std::vector<std::wstring> entries(const std::wstring& folder, bool folders) const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folders) names.push_back(name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        return names;
    }

    void walk(const std::wstring& relative) {
        const std::wstring folder = root_ + L"\\" + relative;
        for (const std::wstring& name : entries(folder, false))
            if (scan(relative + L"\\" + name) == Scan::again) pending_.insert(relative + L"\\" + name);
        for (const std::wstring& name : entries(folder, true)) walk(relative + L"\\" + name);
    }

    enum class Scan { held, again, gone };

    // A file still open for writing refuses us; it is tried again on the next look. Folders and
    // vanished names are not.
    Scan scan(const std::wstring& relative) {
        if (seen_.count(relative) != 0) return Scan::held;
        HANDLE handle = CreateFileW((root_ + L"\\" + relative).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return GetLastError() == ERROR_SHARING_VIOLATION ? Scan::again : Scan::gone;
        seen_.insert(relative);
        held_.push_back({handle, GetTickCount64() + hold_});
        std::fprintf(log_, "held %s\n", utf8(relative).c_str());
        std::fflush(log_);
        return Scan::held;
    }

    std::wstring root_;
    ULONGLONG hold_;
    FILE* log_;
    std::set<std::wstring> seen_;
    std::set<std::wstring> pending_;
    std::vector<Held> held_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    const ULONGLONG hold = std::wcstoull(argv[2], nullptr, 10);
    FILE* log = _wfopen(argv[3], L"wb");
    if (log == nullptr) return 3;
    Scanner scanner(argv[1], hold, log);
    // Told of every new or written name below the root as it happens, as a file-system filter is.
    HANDLE root =
        CreateFileW(argv[1], FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root == INVALID_HANDLE_VALUE) return 4;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    alignas(DWORD) static BYTE changes[64 * 1024];
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    auto watch = [&] {
        ResetEvent(overlapped.hEvent);
        return ReadDirectoryChangesW(root, changes, sizeof changes, TRUE, filter, nullptr, &overlapped,
                                     nullptr);
    };
    if (!watch()) return 5;
    scanner.look(true);
    std::fputs("watching\n", log);
    std::fflush(log);
    // The test ends it by its stop file; an hour bounds a scanner whose test went away.
    const ULONGLONG end = GetTickCount64() + 3600 * 1000;
    while (GetTickCount64() < end) {
        if (GetFileAttributesW(argv[4]) != INVALID_FILE_ATTRIBUTES) break;
        if (WaitForSingleObject(overlapped.hEvent, 1) == WAIT_OBJECT_0) {
            DWORD size = 0;
            if (GetOverlappedResult(root, &overlapped, &size, FALSE) && size > 0) {
                for (const BYTE* at = changes;;) {
                    const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
                    scanner.noticed(std::wstring(change->FileName, change->FileNameLength / sizeof(WCHAR)));
                    if (change->NextEntryOffset == 0) break;
                    at += change->NextEntryOffset;
                }
            }
            if (!watch()) return 5;
        }
        // A new folder's first files can come before Wine watches it: the staging folders are walked
        // on every turn too.
        scanner.look(true);
    }
    CloseHandle(root);
    scanner.release_all();
    std::fclose(log);
    return 0;
}
