// Starts one Windows program, as Explorer would, and writes the exit status Windows reports for it to
// a file: runner STATUS-FILE PROGRAM. Under Wine the status of the program's Unix process is not that
// status: the server kills a program's Unix process that is still there half a second after the
// program ended, which reads as a kill (137) on the Unix side.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::wstring command_line = L"\"" + std::wstring(argv[2]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return 3;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (!known) return 4;
    // Written whole under another name, then renamed: the test reads a status or none.
    const std::wstring partial = std::wstring(argv[1]) + L".partial";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (out == nullptr) return 5;
    const bool written = std::fprintf(out, "%lu\n", static_cast<unsigned long>(status)) > 0;
    if (std::fclose(out) != 0 || !written ||
        !MoveFileExW(partial.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING))
        return 5;
    return 0;
}
