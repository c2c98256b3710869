// The Windows platform layer on a real (or Wine's) Windows: wide names, the C-library open, renames,
// process start with exact arguments, waiting for a process and the exclusive lock. The program is
// also its own child: "--echo", "--hold" and "--lock" modes are run by start_process.
#include <windows.h>
//
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
namespace platform = zorvan::platform;
using namespace std::chrono_literals;

namespace {

constexpr auto GENEROUS = 60s;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A sentinel file written complete under a temporary name, so a reader never sees half of it.
void publish(const fs::path& path, std::string_view content) {
    const fs::path temporary = path.wstring() + L".tmp";
    write_all(temporary, content);
    fs::rename(temporary, path);
}

bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(10);
    }
    return true;
}

class TempDir {
public:
    TempDir() {
        // Spaces and letters beyond ASCII in every path the tests use.
        path_ = fs::temp_directory_path() /
                fs::path(L"zorvan pláttform \u65e5\u672c " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

fs::path self() {
    auto path = platform::executable_path();
    EXPECT_TRUE(path);
    return path ? *path : fs::path();
}

platform::ProcessId start_child(std::vector<std::string> arguments, const fs::path& directory = {}) {
    platform::ProcessStart start;
    start.program = self();
    start.arguments = std::move(arguments);
    start.working_directory = directory;
    auto pid = platform::start_process(start);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    return pid ? *pid : 0;
}

TEST(Win32Platform, NamesRoundTripThroughUtf8AndOpen) {
    TempDir temp;
    const char* const names[] = {"plain.txt",
                                 "with space.bin",
                                 "ünïcödé",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                 "\xF0\x9F\x8E\xAE game",
                                 "a;b,c=d"};
    for (const char* name : names) {
        const fs::path path = temp.path() / platform::path_from_utf8(name);
        EXPECT_EQ(platform::to_utf8(path.filename()), name);
        std::FILE* out = platform::open_file(path, "wb");
        ASSERT_NE(out, nullptr) << name;
        std::fputs(name, out);
        ASSERT_EQ(std::fclose(out), 0);
        EXPECT_EQ(platform::file_kind(path), platform::FileKind::regular) << name;
        std::FILE* in = platform::open_file(path, "rb");
        ASSERT_NE(in, nullptr) << name;
        char buffer[64] = {};
        std::fread(buffer, 1, sizeof buffer - 1, in);
        std::fclose(in);
        EXPECT_STREQ(buffer, name);
    }
    // The names on disk are the wide forms, not some code-page reading of the bytes.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        listed.push_back(platform::to_utf8(entry.path().filename()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(platform::to_generic_utf8(fs::path(L"a\\b\u00e9\\c")), "a/b\xC3\xA9/c");
}

TEST(Win32Platform, TextThatIsNotUnicodeBecomesReplacementCharacters) {
    EXPECT_EQ(platform::path_from_utf8("a\xFF"
                                       "b")
                  .wstring(),
              L"a\uFFFDb");
    EXPECT_EQ(platform::to_utf8(fs::path(std::wstring(L"x") + wchar_t(0xD800) + L"y")), "x\xEF\xBF\xBDy");
    EXPECT_EQ(platform::path_from_utf8(""), fs::path());
}

TEST(Win32Platform, OpenModesAndSharing) {
    TempDir temp;
    const fs::path file = temp.path() / L"f\u00fcr.log";
    errno = 0;
    EXPECT_EQ(platform::open_file(file, "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    std::FILE* created = platform::open_file(file, "wbx");
    ASSERT_NE(created, nullptr);
    std::fputs("one\n", created);
    std::fclose(created);
    errno = 0;
    EXPECT_EQ(platform::open_file(file, "wbx"), nullptr) << "x never opens an existing file";
    EXPECT_EQ(errno, EEXIST);

    std::FILE* appended = platform::open_file(file, "ab");
    ASSERT_NE(appended, nullptr);
    std::fputs("two\n", appended);
    std::fclose(appended);
    EXPECT_EQ(read_all(file), "one\ntwo\n");

    // Held open for reading, the file can still be read by others and renamed, as on POSIX.
    std::FILE* held = platform::open_file(file, "rb");
    ASSERT_NE(held, nullptr);
    std::FILE* second = platform::open_file(file, "rb");
    ASSERT_NE(second, nullptr);
    std::fclose(second);
    const fs::path moved = temp.path() / L"moved.log";
    EXPECT_FALSE(platform::rename_path(file, moved));
    std::fclose(held);

    // Another program holding it without read sharing makes our read fail.
    HANDLE exclusive = CreateFileW(moved.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(platform::open_file(moved, "rb"), nullptr);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(exclusive);
}

TEST(Win32Platform, FileKinds) {
    TempDir temp;
    write_all(temp.path() / L"file", "x");
    fs::create_directory(temp.path() / L"dir");
    EXPECT_EQ(platform::file_kind(temp.path() / L"file"), platform::FileKind::regular);
    EXPECT_EQ(platform::file_kind(temp.path() / L"dir"), platform::FileKind::directory);
    EXPECT_EQ(platform::file_kind(temp.path() / L"missing"), platform::FileKind::missing);
    EXPECT_EQ(platform::file_kind(L"NUL"), platform::FileKind::other);
}

TEST(Win32Platform, RenameReplacesRemoveDeletesAndExchangeIsRefused) {
    TempDir temp;
    const fs::path a = temp.path() / L"a \u00e4";
    const fs::path b = temp.path() / L"b \u00f6";
    write_all(a, "new");
    write_all(b, "old");
    EXPECT_FALSE(platform::rename_path(a, b));
    EXPECT_EQ(read_all(b), "new");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(platform::rename_path(a, b), std::errc::no_such_file_or_directory);

    fs::create_directory(temp.path() / L"staging");
    EXPECT_FALSE(platform::rename_path(temp.path() / L"staging", temp.path() / L"game"));
    EXPECT_EQ(platform::file_kind(temp.path() / L"game"), platform::FileKind::directory);
    EXPECT_EQ(platform::exchange_paths(temp.path() / L"game", b), std::errc::not_supported);

    EXPECT_FALSE(platform::sync_path(b));
    EXPECT_FALSE(platform::sync_path(temp.path() / L"game"));

    fs::permissions(b, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(platform::remove_file(b)) << "a read-only file is removed as on POSIX";
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(platform::remove_file(b), std::errc::no_such_file_or_directory);
}

TEST(Win32Platform, CreatePrivateFileNeverOverwrites) {
    TempDir temp;
    const fs::path key = temp.path() / L"s\u00e9cret.key";
    EXPECT_FALSE(platform::create_private_file(key, "seed\n"));
    EXPECT_EQ(read_all(key), "seed\n");
    EXPECT_EQ(platform::create_private_file(key, "other\n"), std::errc::file_exists);
    EXPECT_EQ(read_all(key), "seed\n");
}

TEST(Win32Platform, ExecutablePathIsThisProgram) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(platform::file_kind(*path), platform::FileKind::regular);
    EXPECT_EQ(path->filename(), L"platform_win32_test.exe");
    EXPECT_EQ(platform::current_process_id(), static_cast<platform::ProcessId>(GetCurrentProcessId()));
}

struct ArgumentsCase {
    const char* label;
    std::vector<std::string> arguments;
};

TEST(Win32Platform, StartedProcessReceivesEveryArgumentUnchanged) {
    const ArgumentsCase cases[] = {
        {"plain", {"apply", "--package", "x.nupkg"}},
        {"spaces and tabs", {"with space", "tab\there", ""}},
        {"quotes", {"say \"hi\"", "\"", "a\"b"}},
        {"backslashes",
         {"C:\\Games\\Zorvan\\", "C:\\Program Files\\Zorvan\\", "\\\\server\\share", "a\\\\\"b"}},
        {"non-ASCII", {"--root", "C:\\Spiele\\Zorván \xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\xAE"}},
    };
    for (const bool exact_text : {false, true}) {
        for (const ArgumentsCase& c : cases) {
            TempDir temp;
            const fs::path out = temp.path() / L"argv";
            std::vector<std::string> arguments = {"--echo", platform::to_utf8(out)};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            platform::ProcessStart start;
            start.program = self();
            start.working_directory = temp.path();
            if (exact_text) {
                // As the updater is started: the given text and its flags.
                auto text = platform::build_command_line(start.program, arguments);
                ASSERT_TRUE(text) << c.label;
                start.windows_command_line = *text;
                start.hide_window = true;
                start.unicode_environment = true;
            } else {
                start.arguments = arguments;
            }
            auto pid = platform::start_process(start);
            ASSERT_TRUE(pid) << c.label << ": " << pid.error().message();
            ASSERT_TRUE(platform::wait_for_process_exit(*pid, GENEROUS)) << c.label;
            ASSERT_TRUE(wait_for_file(out)) << c.label;
            std::vector<std::string> received;
            std::istringstream lines(read_all(out));
            for (std::string item; std::getline(lines, item, '\0');) received.push_back(item);
            EXPECT_EQ(received, c.arguments) << c.label << (exact_text ? " (exact text)" : "");
            EXPECT_EQ(read_all(out.wstring() + L".cwd"), platform::to_utf8(temp.path())) << c.label;
        }
    }
}

TEST(Win32Platform, StartFailsForAMissingProgram) {
    TempDir temp;
    platform::ProcessStart start;
    start.program = temp.path() / L"missing.exe";
    auto pid = platform::start_process(start);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), std::errc::no_such_file_or_directory);
}

TEST(Win32Platform, WaitsForARunningProcessAndSeesAnEndedOne) {
    TempDir temp;
    const fs::path release = temp.path() / L"release";
    const fs::path started = temp.path() / L"started";
    const platform::ProcessId pid =
        start_child({"--hold", platform::to_utf8(started), platform::to_utf8(release)});
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(wait_for_file(started));
    EXPECT_FALSE(platform::wait_for_process_exit(pid, 100ms)) << "the child waits for its release file";
    publish(release, "go");
    EXPECT_TRUE(platform::wait_for_process_exit(pid, GENEROUS));
    EXPECT_TRUE(platform::wait_for_process_exit(pid, 0ms)) << "an ended process stays ended";
    EXPECT_TRUE(platform::wait_for_process_exit(0x7FFFFFF0, 0ms)) << "an id that names no process";
    EXPECT_TRUE(platform::wait_for_process_exit(-1, 0ms));
}

struct LockCase {
    const char* label;
    bool folder;
};

TEST(Win32Platform, ExclusiveLockHoldsOffASecondProcessUntilReleased) {
    for (const LockCase c : {LockCase{"file", false}, LockCase{"folder", true}}) {
        TempDir temp;
        const fs::path target = temp.path() / L"r\u00f6\u00f6t";
        if (c.folder)
            fs::create_directory(target);
        else
            write_all(target, "");
        const fs::path trying = temp.path() / L"trying";
        const fs::path locked = temp.path() / L"locked";
        const fs::path release = temp.path() / L"release";
        platform::ProcessId pid = 0;
        {
            auto lock = platform::lock_exclusive(target);
            ASSERT_TRUE(lock) << c.label << ": " << lock.error().message();
            pid = start_child({"--lock", platform::to_utf8(target), platform::to_utf8(trying),
                               platform::to_utf8(locked), platform::to_utf8(release)});
            ASSERT_NE(pid, 0);
            ASSERT_TRUE(wait_for_file(trying)) << c.label;
            // It may only pass once we let go; a broken lock shows here as a child that got through.
            EXPECT_FALSE(platform::wait_for_process_exit(pid, 300ms)) << c.label;
            EXPECT_FALSE(fs::exists(locked)) << c.label;
        }
        ASSERT_TRUE(wait_for_file(locked)) << c.label;
        auto busy = platform::try_lock_exclusive(target);
        ASSERT_TRUE(busy) << c.label;
        EXPECT_FALSE(*busy) << c.label << ": the child holds it";
        // The child holds it now and ends without letting go: the system releases it with the process.
        publish(release, "go");
        ASSERT_TRUE(platform::wait_for_process_exit(pid, GENEROUS)) << c.label;
        auto again = platform::try_lock_exclusive(target);
        ASSERT_TRUE(again) << c.label;
        EXPECT_TRUE(*again) << c.label << ": free once its holder ended";
    }
}

TEST(Win32Platform, LockOfAMissingPathFails) {
    TempDir temp;
    auto lock = platform::lock_exclusive(temp.path() / L"missing");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

TEST(Win32Platform, ModulesLoadFromAPathAndNameTheirSymbols) {
    auto kernel = platform::load_module(L"kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error();
    EXPECT_NE(platform::module_symbol(*kernel, "GetCurrentProcessId"), nullptr);
    EXPECT_EQ(platform::module_symbol(*kernel, "NoSuchExport"), nullptr);
    TempDir temp;
    const fs::path path = temp.path() / L"m\u00fcssing.dll";
    auto missing = platform::load_module(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(platform::to_utf8(path) + ": ")) << missing.error();
    // A cut-off image is refused by the loader, not mapped.
    const std::string image = read_all(self());
    const fs::path truncated = temp.path() / L"cut.dll";
    write_all(truncated, std::string_view(image).substr(0, image.size() / 2));
    auto cut = platform::load_module(truncated);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with(platform::to_utf8(truncated) + ": ")) << cut.error();
}

TEST(Win32Platform, ThemeFollowsTheRegistrySetting) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                              nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD saved = 0;
    DWORD size = sizeof saved;
    const bool had = RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&saved), &size) == ERROR_SUCCESS;
    for (const DWORD value : {0ul, 1ul}) {
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        EXPECT_EQ(platform::apps_use_light_theme(), std::optional<bool>(value != 0));
    }
    RegDeleteValueW(key, L"AppsUseLightTheme");
    EXPECT_EQ(platform::apps_use_light_theme(), std::nullopt);
    if (had)
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&saved),
                       sizeof saved);
    RegCloseKey(key);
}

// The Internet Options settings as Windows stores them: version, counter, flags, then the manual
// proxy list, the bypass list and the script address, each with its length.
std::string connection_settings(DWORD flags, std::string_view proxy) {
    std::string blob;
    const auto put = [&blob](DWORD value) {
        blob.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(0x46);
    put(0);
    put(flags);
    put(static_cast<DWORD>(proxy.size()));
    blob += proxy;
    put(7);
    blob += "<local>";
    put(0);
    blob.append(32, '\0');
    return blob;
}

TEST(Win32Platform, SystemProxyIsTheUsersManualHttpsProxy) {
    constexpr DWORD DIRECT = 1;
    constexpr DWORD MANUAL = 2;
    struct ProxyCase {
        DWORD flags;
        const char* list;
        std::optional<std::string> expected;
    };
    const ProxyCase cases[] = {
        {DIRECT | MANUAL, "http=plain:80;https=127.0.0.1:3128", "http://127.0.0.1:3128"},
        {DIRECT | MANUAL, "proxy.example:8080", "http://proxy.example:8080"},
        {DIRECT | MANUAL, "http=plain:80", std::nullopt},
        {DIRECT, "proxy.example:8080", std::nullopt},
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                              0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string saved(4096, '\0');
    DWORD size = static_cast<DWORD>(saved.size());
    const bool had = RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(saved.data()), &size) == ERROR_SUCCESS;
    saved.resize(had ? size : 0);
    for (const ProxyCase& c : cases) {
        const std::string blob = connection_settings(c.flags, c.list);
        ASSERT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size())),
                  ERROR_SUCCESS);
        EXPECT_EQ(platform::system_proxy("https://updates.example/"), c.expected)
            << c.list << " with flags " << c.flags;
        // A name without a dot is on the bypass list as "<local>".
        EXPECT_EQ(platform::system_proxy("https://intranet/"), std::nullopt) << c.list;
    }
    if (had)
        RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(saved.data()), static_cast<DWORD>(saved.size()));
    else
        RegDeleteValueW(key, L"DefaultConnectionSettings");
    RegCloseKey(key);
}

// Child modes.

int echo(const std::vector<std::string>& arguments) {
    const fs::path out = platform::path_from_utf8(arguments[1]);
    std::string text;
    for (std::size_t i = 2; i < arguments.size(); ++i) text += arguments[i] + '\0';
    write_all(out.wstring() + L".cwd", platform::to_utf8(fs::current_path()));
    publish(out, text);
    return 0;
}

int hold(const std::vector<std::string>& arguments) {
    publish(platform::path_from_utf8(arguments[1]), "");
    return wait_for_file(platform::path_from_utf8(arguments[2])) ? 0 : 1;
}

int lock(const std::vector<std::string>& arguments) {
    publish(platform::path_from_utf8(arguments[2]), "");
    auto held = platform::lock_exclusive(platform::path_from_utf8(arguments[1]));
    if (!held) return 2;
    publish(platform::path_from_utf8(arguments[3]), "");
    if (!wait_for_file(platform::path_from_utf8(arguments[4]))) return 1;
    // Ends holding the lock, as a killed updater would.
    std::fflush(nullptr);
    ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::arguments(argc, argv);
    if (!arguments.empty() && arguments[0] == "--echo") return echo(arguments);
    if (arguments.size() == 3 && arguments[0] == "--hold") return hold(arguments);
    if (arguments.size() == 5 && arguments[0] == "--lock") return lock(arguments);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
