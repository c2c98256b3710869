// Holds files open the way a program that has them in use does: read access, sharing read and write
// but not delete, so Windows refuses to rename, replace or remove them while held.
//   file-holder READY-FILE STOP-FILE FILE...
// Writes READY-FILE once every FILE is open, then holds them until STOP-FILE exists.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    std::vector<HANDLE> held;
    for (int i = 3; i < argc; ++i) {
        HANDLE handle = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            fwprintf(stderr, L"cannot open %ls: error %lu\n", argv[i], GetLastError());
            return 3;
        }
        held.push_back(handle);
    }
    FILE* ready = _wfopen(argv[1], L"wb");
    if (ready == nullptr || std::fputs("holding\n", ready) < 0 || std::fclose(ready) != 0) return 4;
    // The test ends it by its stop file; an hour bounds a holder whose test went away.
    for (int waited = 0; waited < 3600 * 1000; waited += 20) {
        if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) break;
        Sleep(20);
    }
    for (HANDLE handle : held) CloseHandle(handle);
    return 0;
}
