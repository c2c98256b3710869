// A stand-in game for the Windows tests: records its working directory and arguments, as UTF-8, in the
// file named by ZORVAN_GAME_LOG, then ends. Independent of the launcher's own platform code.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* log = _wgetenv(L"ZORVAN_GAME_LOG");
    if (log == nullptr) return 2;
    std::wstring cwd(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (length == 0 || length >= cwd.size()) return 3;
    cwd.resize(length);

    std::string record = "cwd=" + utf8(cwd.c_str()) + "\nargs=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) record += "arg=" + utf8(argv[i]) + "\n";

    // Written whole under another name, then renamed: a reader waiting for the file never sees half.
    const std::wstring partial = std::wstring(log) + L".partial";
    FILE* file = _wfopen(partial.c_str(), L"wb");
    if (file == nullptr) return 4;
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written) return 5;
    return MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING) ? 0 : 6;
}
