// A stand-in game for the Windows tests. Like the Linux game script it appends
//   version=<the record's version>\ncwd=<working directory>\nargs=<count>\n
// to the file named by ZORVAN_GAME_LOG (then one arg=<text> line per argument), as UTF-8. The version
// comes from install.json beside the program, so one build serves every release of the tests.
// Independent of the launcher's own platform code.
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

std::string read_whole(const std::wstring& file) {
    std::string text;
    FILE* in = _wfopen(file.c_str(), L"rb");
    if (in == nullptr) return text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
    std::fclose(in);
    return text;
}

// The "version" member of a flat JSON object; enough for the records the tests write.
std::string record_version(const std::string& record) {
    const std::size_t key = record.find("\"version\"");
    if (key == std::string::npos) return "?";
    const std::size_t open = record.find('"', record.find(':', key));
    const std::size_t close = open == std::string::npos ? open : record.find('"', open + 1);
    if (close == std::string::npos) return "?";
    return record.substr(open + 1, close - open - 1);
}

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* log = _wgetenv(L"ZORVAN_GAME_LOG");
    if (log == nullptr) return 2;
    std::wstring cwd(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (length == 0 || length >= cwd.size()) return 3;
    cwd.resize(length);

    std::string record = "version=" + record_version(read_whole(own_folder() + L"\\install.json")) +
                         "\ncwd=" + utf8(cwd.c_str()) + "\nargs=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) record += "arg=" + utf8(argv[i]) + "\n";

    // Appended by writing the old text and the new record under another name and renaming it over
    // the log: a reader waiting for the file never sees half a record.
    const std::string text = read_whole(log) + record;
    const std::wstring partial = std::wstring(log) + L".partial";
    FILE* file = _wfopen(partial.c_str(), L"wb");
    if (file == nullptr) return 4;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) return 5;
    return MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING) ? 0 : 6;
}
