// The Windows platform layer on a real (or Wine's) Windows: wide names, the C-library open, renames,
// the tree walk (links, read-only entries, held files, long paths), process start with exact
// arguments, waiting for a process and the exclusive lock. The program is also its own child:
// "--echo", "--hold", "--lock" and "--self" modes are run by start_process.
#include <windows.h>
//
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
namespace platform = zorvan::platform;
using namespace std::chrono_literals;

namespace {

// Upper bound for waits that are expected to succeed. They return as soon as their condition
// holds, so the full minute is spent only when something is stuck. Waits expected to time out use
// their own short limits, such as 100ms.
constexpr auto GENEROUS = 60s;

// Binary mode keeps "\r\n" and NUL bytes as they are on disk, which the argv file written by echo
// needs. A file that cannot be opened gives an empty string rather than an error, so an empty
// result can also mean a missing file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what was there. The stream is closed on return, so the caller may rename the file, open
// it exclusively or hold it straight away.
void write_all(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A sentinel file written complete under a temporary name, so a reader never sees half of it.
void publish(const fs::path& path, std::string_view content) {
    // The suffix is added to the whole name, so the temporary stays in the same folder and the
    // rename never has to cross a volume.
    const fs::path temporary = path.wstring() + L".tmp";
    write_all(temporary, content);
    // Throws on failure, unlike platform::rename_path, which returns its error.
    fs::rename(temporary, path);
}

// Polls for existence only and says nothing about content. That is why files that are waited for
// here and then read are made with publish, not with write_all.
bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(10);
    }
    return true;
}

// A folder of its own for one test or one loop round, removed with everything in it at the end of
// the scope. Handles and child processes using the folder have to be finished before then, or the
// removal meets files in use.
class TempDir {
public:
    TempDir() {
        // Spaces and letters beyond ASCII in every path the tests use.
        // Wine reuses process ids from run to run; the tick count keeps a leftover of an earlier run
        // out of this one.
        path_ = fs::temp_directory_path() /
                fs::path(L"zorvan pláttform \u65e5\u672c " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter_++));
        fs::create_directories(path_);
    }
    // The platform's own walk: read-only entries left by a failed case go too, and a link is never
    // followed out of the folder.
    ~TempDir() { platform::remove_tree(path_); }
    const fs::path& path() const { return path_; }

private:
    // Shared by all instances: two folders made within the same clock tick still get different
    // names. It is a plain int, so instances are to be made from one thread at a time.
    static inline int counter_ = 0;
    fs::path path_;
};

// A function that returns a value cannot use ASSERT_*, so a failure is recorded with EXPECT_TRUE
// and an empty path handed back.
fs::path self() {
    auto path = platform::executable_path();
    EXPECT_TRUE(path);
    return path ? *path : fs::path();
}

// Runs this same program in one of its child modes; the first argument selects the mode, as main
// reads it. A failed start is recorded as a test failure and gives 0, so callers check for 0
// before they wait on the id.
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
    // Each name tests something else: a space, accented letters, three-byte UTF-8 sequences, a
    // four-byte sequence that needs a surrogate pair in UTF-16, and punctuation that list or
    // option parsers like to split at.
    const char* const names[] = {"plain.txt",
                                 "with space.bin",
                                 "ünïcödé",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                 "\xF0\x9F\x8E\xAE game",
                                 "a;b,c=d"};
    for (const char* name : names) {
        const fs::path path = temp.path() / platform::path_from_utf8(name);
        // Only the last component is compared, as the temporary folder in front differs from run
        // to run.
        EXPECT_EQ(platform::to_utf8(path.filename()), name);
        std::FILE* out = platform::open_file(path, "wb");
        ASSERT_NE(out, nullptr) << name;
        // Each file holds its own name, so reading it back shows that writing and reading reached
        // the same file.
        std::fputs(name, out);
        // The text may still sit in the C library's buffer until the close, so this has to succeed
        // before the file is opened again.
        ASSERT_EQ(std::fclose(out), 0);
        EXPECT_EQ(platform::file_kind(path), platform::FileKind::regular) << name;
        std::FILE* in = platform::open_file(path, "rb");
        ASSERT_NE(in, nullptr) << name;
        // Zero-filled and read to one byte less than its size, so at most 63 bytes arrive and the
        // text stays terminated for EXPECT_STREQ.
        char buffer[64] = {};
        std::fread(buffer, 1, sizeof buffer - 1, in);
        std::fclose(in);
        EXPECT_STREQ(buffer, name);
    }
    // The names on disk are the wide forms, not some code-page reading of the bytes.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        listed.push_back(platform::to_utf8(entry.path().filename()));
    // A directory iterator gives no fixed order, so both lists are sorted before they are
    // compared. Equality also shows that no two names ended up as one file.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected(std::begin(names), std::end(names));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The generic form turns backslashes into slashes as well as encoding: the one wide character
    // U+00E9 comes out as the two bytes C3 A9.
    EXPECT_EQ(platform::to_generic_utf8(fs::path(L"a\\b\u00e9\\c")), "a/b\xC3\xA9/c");
}

TEST(Win32Platform, TextThatIsNotUnicodeBecomesReplacementCharacters) {
    // The literal is split after \xFF because a hex escape takes in all hex digits that follow,
    // and "b" is one. The byte FF cannot occur in UTF-8, so it alone is replaced while "a" and "b"
    // survive.
    EXPECT_EQ(platform::path_from_utf8("a\xFF"
                                       "b")
                  .wstring(),
              L"a\uFFFDb");
    // D800 is the first half of a surrogate pair, and "y" is not a second half. The lone unit
    // becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay.
    EXPECT_EQ(platform::to_utf8(fs::path(std::wstring(L"x") + wchar_t(0xD800) + L"y")), "x\xEF\xBF\xBDy");
    EXPECT_EQ(platform::path_from_utf8(""), fs::path());
}

TEST(Win32Platform, OpenModesAndSharing) {
    TempDir temp;
    const fs::path file = temp.path() / L"f\u00fcr.log";
    // Cleared first so that the value checked below comes from this call and is not left over from
    // an earlier one.
    errno = 0;
    EXPECT_EQ(platform::open_file(file, "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // "x" asks for exclusive creation: the open succeeds now because the file is missing, and the
    // same mode has to fail with EEXIST once it exists.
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
    // Both lines present, in order, show that "ab" added to the end and that the refused "wbx"
    // before it did not truncate the file.
    EXPECT_EQ(read_all(file), "one\ntwo\n");

    // Held open for reading, the file can still be read by others and renamed, as on POSIX.
    std::FILE* held = platform::open_file(file, "rb");
    ASSERT_NE(held, nullptr);
    std::FILE* second = platform::open_file(file, "rb");
    ASSERT_NE(second, nullptr);
    std::fclose(second);
    const fs::path moved = temp.path() / L"moved.log";
    // An error_code converts to true when it holds an error, so EXPECT_FALSE on such a call means
    // that it succeeded. Windows allows this rename under an open handle only if the handle was
    // opened with delete sharing.
    EXPECT_FALSE(platform::rename_path(file, moved));
    std::fclose(held);

    // Another program holding it without read sharing makes our read fail.
    HANDLE exclusive = CreateFileW(moved.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Share mode 0 lets nobody else open the file while this handle lives.
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(platform::open_file(moved, "rb"), nullptr);
    EXPECT_EQ(errno, EACCES);
    // Closed before the folder goes out of scope, since the handle's share mode would refuse the
    // deletion too.
    CloseHandle(exclusive);
}

TEST(Win32Platform, UsableCoresFollowTheProcessAffinity) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    // Keeps only the lowest set bit. With process = 1100 in binary, ~process + 1 ends in 0100, and
    // the AND gives 0100: one core that the process is allowed to use.
    const DWORD_PTR lowest = process & (~process + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(platform::usable_cores(), 1u);
    // The affinity belongs to the whole process and is inherited by children, so it is put back
    // for the tests that follow. The check before it is an EXPECT, so a wrong count does not skip
    // this line.
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
    EXPECT_GE(platform::usable_cores(), 1u);
}

TEST(Win32Platform, FileKinds) {
    TempDir temp;
    write_all(temp.path() / L"file", "x");
    fs::create_directory(temp.path() / L"dir");
    EXPECT_EQ(platform::file_kind(temp.path() / L"file"), platform::FileKind::regular);
    EXPECT_EQ(platform::file_kind(temp.path() / L"dir"), platform::FileKind::directory);
    EXPECT_EQ(platform::file_kind(temp.path() / L"missing"), platform::FileKind::missing);
    // NUL is a device: it can be opened, yet it is neither a regular file nor a directory.
    EXPECT_EQ(platform::file_kind(L"NUL"), platform::FileKind::other);
}

TEST(Win32Platform, RenameReplacesRemoveDeletesAndExchangeIsRefused) {
    TempDir temp;
    const fs::path a = temp.path() / L"a \u00e4";
    const fs::path b = temp.path() / L"b \u00f6";
    write_all(a, "new");
    write_all(b, "old");
    // The target exists already, so this covers replacement; the two checks below show that the
    // new content won and the old name is gone.
    EXPECT_FALSE(platform::rename_path(a, b));
    EXPECT_EQ(read_all(b), "new");
    EXPECT_FALSE(fs::exists(a));
    // The source moved away in the first rename, so the same call now has nothing to move.
    EXPECT_EQ(platform::rename_path(a, b), std::errc::no_such_file_or_directory);

    fs::create_directory(temp.path() / L"staging");
    EXPECT_FALSE(platform::rename_path(temp.path() / L"staging", temp.path() / L"game"));
    EXPECT_EQ(platform::file_kind(temp.path() / L"game"), platform::FileKind::directory);
    // Comparing with std::errc goes through the error condition, so a system error code that maps
    // to the same meaning also matches.
    EXPECT_EQ(platform::exchange_paths(temp.path() / L"game", b), std::errc::not_supported);

    EXPECT_FALSE(platform::sync_path(b));
    // Folders have to be accepted by sync_path as well as files.
    EXPECT_FALSE(platform::sync_path(temp.path() / L"game"));

    // On Windows the write bits stand for the read-only attribute, so taking all three away sets
    // it on b.
    fs::permissions(b, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(platform::remove_file(b)) << "a read-only file is removed as on POSIX";
    EXPECT_FALSE(fs::exists(b));
    // Removing a missing file is reported as an error rather than treated as done.
    EXPECT_EQ(platform::remove_file(b), std::errc::no_such_file_or_directory);
}

// Wine's kernel32 has this export; Windows' has not. Some file-system behaviour differs there.
using UnixFileName = char*(CDECL*)(LPCWSTR);
// Null on Windows, which is how under_wine and both Unix link helpers tell the two systems apart.
// The function returns a string from the process heap that the caller has to free with HeapFree.
UnixFileName wine_unix_file_name() {
    return reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

bool under_wine() {
    return wine_unix_file_name() != nullptr;
}

TEST(Win32Platform, ExtendedLengthPathForms) {
    wchar_t current[MAX_PATH * 4] = {};
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH * 4, current), 0u);
    std::wstring here(current);
    // Only a drive root ends in a backslash. Dropping it turns "C:\" into "C:", so the expected
    // text built from it below has one separator and not two.
    if (here.ends_with(L'\\')) here.pop_back();
    struct Case {
        std::wstring path;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\Games\\Zorvan", L"\\\\?\\C:\\Games\\Zorvan"},
        {L"C:/Games/Zorvan/./game/../updater.exe", L"\\\\?\\C:\\Games\\Zorvan\\updater.exe"},
        {L"\\\\server\\share\\Zorvan", L"\\\\?\\UNC\\server\\share\\Zorvan"},
        {L"//server/share/Zorvan/../game", L"\\\\?\\UNC\\server\\share\\game"},
        {L"\\\\?\\C:\\kept/as\\..\\it is", L"\\\\?\\C:\\kept/as\\..\\it is"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"relative\\g\u00e4me", L"\\\\?\\" + here + L"\\relative\\g\u00e4me"},
        {L"NUL", L"\\\\.\\NUL"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::extended_length_path(c.path), c.expected) << platform::to_utf8(c.path);
}

// Folder link makers; each says whether it made one here (Windows' unprivileged users may not make
// symbolic links, Wine makes none of its own but shows a Unix symbolic link as a reparse point).
bool make_junction(const fs::path& link, const fs::path& target) {
    // A junction is a reparse point set on an existing empty folder, so the folder is made first.
    // A name that is already taken ends the attempt here, before anything is changed.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // Windows opens a folder handle only with backup semantics, and the reparse flag makes the
    // call address the folder itself and not what it may point to.
    const HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        // The mount-point reparse buffer: tag, lengths, then the NT target and its printable form.
        const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
        const std::wstring print = fs::absolute(target).wstring();
        // Counted in 16-bit units: 8 for the header, then both strings and one terminator each.
        // The zero fill supplies the terminators and the reserved field, so neither is written
        // below.
        std::vector<WORD> buffer(8 + substitute.size() + print.size() + 2, 0);
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, sizeof tag);
        // Counts the bytes after the first 8: four 2-byte fields, then both strings with their
        // terminators. For the target C:\out, print has 6 characters and substitute 10, so this is
        // 8 + (10 + 6 + 2) * 2 = 44. The buffer has 8 + 18 = 26 units, or 52 bytes, which is 8 +
        // 44.
        const WORD data_length = static_cast<WORD>(8 + (substitute.size() + print.size() + 2) * 2);
        buffer[2] = data_length;
        // Offsets and lengths are in bytes, and offsets count from the start of the string area at
        // unit 8. The substitute name comes first, at 0.
        buffer[4] = 0;
        // The length leaves out the terminator, while the offset of the next string has to step
        // over it. With 10 characters the length is 20 and the printable name starts at 22.
        buffer[5] = static_cast<WORD>(substitute.size() * 2);
        buffer[6] = static_cast<WORD>((substitute.size() + 1) * 2);
        buffer[7] = static_cast<WORD>(print.size() * 2);
        std::copy(substitute.begin(), substitute.end(), buffer.begin() + 8);
        std::copy(print.begin(), print.end(), buffer.begin() + 8 + substitute.size() + 1);
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), 8u + data_length, nullptr, 0,
                               &returned, nullptr);
        // The handle shares nothing, so it has to be closed before the folder can be removed or
        // looked at below.
        CloseHandle(folder);
    }
    // A folder that did not become a link is taken away again, so a failed attempt leaves no
    // ordinary folder under the link's name.
    if (!made) RemoveDirectoryW(link.c_str());
    // Success also needs the platform layer to report a link; otherwise the case is skipped and
    // not tested against something else.
    return made && platform::entry_kind(link) == platform::EntryKind::link;
}

// Gives false where the system refuses the link, and the test then skips this kind.
bool make_symbolic_link(const fs::path& link, const fs::path& target) {
    // The directory flag is needed because the targets are folders: Windows records the kind in
    // the link. The unprivileged flag lets ordinary users make one where developer mode is on.
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           platform::entry_kind(link) == platform::EntryKind::link;
}

// Under Wine: a Unix symbolic link made by the system's ln, which Wine starts as a Unix program.
bool make_unix_link(const fs::path& link, const fs::path& target) {
    const UnixFileName unix_name = wine_unix_file_name();
    if (!unix_name) return false;
    // Copies the name into a std::string before freeing the heap block, and gives an empty string
    // when there is no translation.
    const auto unix_text = [unix_name](const fs::path& path) {
        char* name = unix_name(fs::absolute(path).c_str());
        std::string text = name ? name : "";
        if (name) HeapFree(GetProcessHeap(), 0, name);
        return text;
    };
    const std::string target_name = unix_text(target);
    // The link does not exist yet, so its parent folder is translated and the name is appended by
    // hand.
    const std::string link_name = unix_text(link.parent_path()) + "/" + platform::to_utf8(link.filename());
    // "--" ends the options, so a name starting with a dash is still taken as a name.
    auto command = platform::build_command_line(L"ln", {"-s", "--", target_name, link_name});
    if (target_name.empty() || !command) return false;
    platform::ProcessStart start;
    // Wine maps Z: to the Unix root by default, so this is /bin/ln.
    start.program = L"Z:\\bin\\ln";
    start.windows_command_line = *command;
    if (!platform::start_process(start)) return false;
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    // The result is judged by the link appearing, not by an exit code; the loop gives up after
    // GENEROUS.
    while (platform::entry_kind(link) != platform::EntryKind::link) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(10);
    }
    return true;
}

// Wine cannot remove a Unix link to a folder with files; the system's rm removes the link itself,
// so the temporary folder can go.
void remove_unix_link(const fs::path& link) {
    const UnixFileName unix_name = wine_unix_file_name();
    // Does nothing on Windows, and nothing if the path is no longer a link, so that rm is never
    // pointed at an ordinary entry.
    if (!unix_name || platform::entry_kind(link) != platform::EntryKind::link) return;
    char* name = unix_name(fs::absolute(link).c_str());
    if (!name) return;
    auto command = platform::build_command_line(L"rm", {"-f", "--", name});
    // The argument list took its own copy of the name, so the block can be freed before the
    // command line is used.
    HeapFree(GetProcessHeap(), 0, name);
    if (!command) return;
    platform::ProcessStart start;
    start.program = L"Z:\\bin\\rm";
    start.windows_command_line = *command;
    if (!platform::start_process(start)) return;
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    // Waits until the link is really gone, since the caller's temporary folder is removed right
    // afterwards. When the time runs out it returns without a report.
    while (platform::entry_kind(link) != platform::EntryKind::missing && std::chrono::steady_clock::now() < deadline)
        Sleep(10);
}

// Tries each kind of link against a filled and an empty target, six combinations in all, and skips
// those that cannot be made on this system. Each combination gets a fresh folder, with the target
// beside the tree and the link two levels inside it.
TEST(Win32Platform, RemoveTreeRemovesAFolderLinkNeverItsTarget) {
    struct LinkCase {
        const char* label;
        std::function<bool(const fs::path&, const fs::path&)> make;
    };
    const LinkCase cases[] = {
        {"junction", make_junction},
        {"symbolic link", make_symbolic_link},
        {"Unix symbolic link under Wine", make_unix_link},
    };
    int made = 0;
    // An empty target too: removing what a link points to would go through there without complaint.
    for (const bool empty_target : {false, true}) {
        for (const LinkCase& c : cases) {
            SCOPED_TRACE(empty_target ? "to an empty folder" : "to a folder with files");
            TempDir temp;
            const fs::path outside = temp.path() / L"player's m\u00f6ds";
            fs::create_directories(outside);
            if (!empty_target) {
                fs::create_directories(outside / L"nested");
                write_all(outside / L"keep.txt", "keep");
                write_all(outside / L"nested" / L"deep.txt", "deep");
            }
            const fs::path tree = temp.path() / L".previous-1";
            fs::create_directories(tree / L"sub");
            write_all(tree / L"sub" / L"file", "x");
            const fs::path link = tree / L"sub" / L"mods";
            // The maker cleans up or leaves a folder that the temporary folder's removal takes, so
            // a skipped kind does not disturb the next one.
            if (!c.make(link, outside)) {
                std::printf("no %s can be made here\n", c.label);
                continue;
            }
            ++made;
            EXPECT_EQ(platform::entry_kind(link), platform::EntryKind::link) << c.label;
            // The error is only stored here, because whether one is expected depends on the
            // system; the checks on the target hold either way.
            const std::error_code error = platform::remove_tree(tree);
            // The player's files are where they were, whatever the walk could do with the link.
            if (!empty_target) {
                EXPECT_EQ(read_all(outside / L"keep.txt"), "keep") << c.label;
                EXPECT_EQ(read_all(outside / L"nested" / L"deep.txt"), "deep") << c.label;
            }
            EXPECT_EQ(platform::entry_kind(outside), platform::EntryKind::directory) << c.label;
            if (under_wine()) {
                // Wine opens and deletes what a Unix link points to, never the link: the walk refuses it.
                EXPECT_TRUE(error) << c.label;
                EXPECT_EQ(platform::entry_kind(link), platform::EntryKind::link) << c.label;
                // A refused link does not stop the walk: the file beside it is still removed.
                EXPECT_FALSE(fs::exists(tree / L"sub" / L"file")) << c.label;
                // Has to run before the temporary folder's destructor, whose walk would refuse the
                // link in the same way and leave the folder behind.
                remove_unix_link(link);
            } else {
                EXPECT_FALSE(error) << c.label << ": " << error.message();
                EXPECT_EQ(platform::entry_kind(tree), platform::EntryKind::missing) << c.label;
            }
        }
    }
    // Without this the test would pass with no check made if each attempt had been skipped.
    EXPECT_GT(made, 0) << "no kind of folder link could be made here";
}

// Adds the attribute and keeps the others, for files and folders alike. A failed ASSERT leaves
// only this function; the calling case runs on with the failure recorded.
void set_read_only(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
}

TEST(Win32Platform, ReadOnlyEntriesAreRemovedAndReplaced) {
    struct ReadOnlyCase {
        const char* label;
        std::function<void(const fs::path&)> run;
    };
    // Windows refuses to delete or replace an entry marked read-only, so each operation here has
    // to get past the attribute by itself.
    const ReadOnlyCase cases[] = {
        {"remove_file of a read-only file",
         [](const fs::path& root) {
             write_all(root / L"f", "x");
             set_read_only(root / L"f");
             EXPECT_FALSE(platform::remove_file(root / L"f"));
             EXPECT_EQ(platform::entry_kind(root / L"f"), platform::EntryKind::missing);
         }},
        {"remove_tree of read-only files in a read-only folder",
         [](const fs::path& root) {
             const fs::path tree = root / L"tree";
             fs::create_directories(tree / L"sub");
             write_all(tree / L"sub" / L"a", "a");
             write_all(tree / L"b", "b");
             // The attributes go on after all files are written, and on both levels, so the walk
             // meets two read-only files and two read-only folders.
             set_read_only(tree / L"sub" / L"a");
             set_read_only(tree / L"b");
             set_read_only(tree / L"sub");
             set_read_only(tree);
             const std::error_code error = platform::remove_tree(tree);
             EXPECT_FALSE(error) << error.message();
             EXPECT_EQ(platform::entry_kind(tree), platform::EntryKind::missing);
         }},
        {"rename_path over a read-only file",
         [](const fs::path& root) {
             write_all(root / L"new", "new");
             write_all(root / L"old", "old");
             set_read_only(root / L"old");
             const std::error_code error = platform::rename_path(root / L"new", root / L"old");
             EXPECT_FALSE(error) << error.message();
             EXPECT_EQ(read_all(root / L"old"), "new");
         }},
        {"move_tree of a read-only folder into one that is there",
         [](const fs::path& root) {
             fs::create_directories(root / L"from");
             write_all(root / L"from" / L"a", "a");
             fs::create_directories(root / L"to");
             // The target folder exists, so the contents are merged and the emptied source folder
             // still has to be removed despite its attribute.
             set_read_only(root / L"from");
             const std::error_code error = platform::move_tree(root / L"from", root / L"to");
             EXPECT_FALSE(error) << error.message();
             EXPECT_EQ(read_all(root / L"to" / L"a"), "a");
             EXPECT_EQ(platform::entry_kind(root / L"from"), platform::EntryKind::missing);
         }},
    };
    for (const ReadOnlyCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        c.run(temp.path());
    }
}

// Holds a file as a scanner does: open for reading, shared for reading only (no delete sharing),
// from another thread, until released.
class Holder {
public:
    // Without delete sharing Windows refuses to delete or rename the file while the handle is
    // open, yet read_all can still read it. If the open fails, the handle stays invalid and
    // release has nothing to close.
    explicit Holder(const fs::path& path) {
        handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << platform::to_utf8(path);
    }
    // Lets go after `hold` on its own thread.
    void release_after(std::chrono::milliseconds hold) {
        // The thread uses this object, so the destructor waits for it. Call this at most once per
        // Holder: assigning to a thread that has not been joined ends the program.
        thread_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            release();
        });
    }
    // The exchange makes a second call harmless, which matters because the destructor calls this
    // again after the thread has done so.
    void release() {
        if (const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
            handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    ~Holder() {
        // Joined before release, so the two threads never touch handle_ at the same time and the
        // handle is closed once.
        if (thread_.joinable()) thread_.join();
        release();
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
};

// One operation on a held entry, split into steps so that two tests can run it: once with a hold
// that ends in time, once with a hold that outlasts the retries. In the second test `run` is
// called twice on the same folder, so a failed run has to leave a state from which it can succeed.
struct HeldCase {
    const char* label;
    // Sets up `root`, returns the file to hold; then `run` does the operation.
    std::function<fs::path(const fs::path&)> prepare;
    // Gets the same root as prepare and returns the platform layer's error unchanged; the tests
    // decide whether one is expected.
    std::function<std::error_code(const fs::path&)> run;
    std::function<void(const fs::path&)> check;
    // Windows refuses to rename a folder while a file below it is open; Wine renames it anyway.
    bool wine_renames_the_folder = false;
};

// Built on first use and kept to the end of the program, so the reference stays valid and both
// tests work through the same list.
const std::vector<HeldCase>& held_cases() {
    static const std::vector<HeldCase> cases = {
        {"remove_file",
         [](const fs::path& root) {
             // Each prepared file gets some content, because the tests read the held file back and
             // an empty result would look like a missing one.
             write_all(root / L"new.dll", "x");
             return root / L"new.dll";
         },
         [](const fs::path& root) { return platform::remove_file(root / L"new.dll"); },
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / L"new.dll")); }},
        {"rename_path of the held file",
         [](const fs::path& root) {
             write_all(root / L"staged", "new");
             return root / L"staged";
         },
         [](const fs::path& root) { return platform::rename_path(root / L"staged", root / L"final"); },
         [](const fs::path& root) { EXPECT_EQ(read_all(root / L"final"), "new"); }},
        {"rename_path over the held file",
         [](const fs::path& root) {
             // Here the hold is on the file to be replaced and not on the one being moved, so the
             // source is free and the target is what blocks.
             write_all(root / L"staged", "new");
             write_all(root / L"final", "old");
             return root / L"final";
         },
         [](const fs::path& root) { return platform::rename_path(root / L"staged", root / L"final"); },
         [](const fs::path& root) { EXPECT_EQ(read_all(root / L"final"), "new"); }},
        {"remove_tree of a folder holding it",
         [](const fs::path& root) {
             fs::create_directories(root / L"tree" / L"sub");
             write_all(root / L"tree" / L"sub" / L"held", "x");
             // A second file that nobody holds, so the walk meets both a free and a blocked entry.
             write_all(root / L"tree" / L"other", "y");
             return root / L"tree" / L"sub" / L"held";
         },
         [](const fs::path& root) { return platform::remove_tree(root / L"tree"); },
         [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / L"tree")); }},
        {"move_tree of a folder holding it",
         [](const fs::path& root) {
             // The target folder does not exist, so this may be done by renaming the whole folder,
             // which an open file below it blocks on Windows.
             fs::create_directories(root / L"from" / L"sub");
             write_all(root / L"from" / L"sub" / L"held", "x");
             write_all(root / L"from" / L"other", "y");
             return root / L"from" / L"sub" / L"held";
         },
         [](const fs::path& root) { return platform::move_tree(root / L"from", root / L"to"); },
         [](const fs::path& root) {
             EXPECT_EQ(read_all(root / L"to" / L"sub" / L"held"), "x");
             EXPECT_EQ(read_all(root / L"to" / L"other"), "y");
             EXPECT_FALSE(fs::exists(root / L"from"));
         },
         true},
        {"move_tree of the held file into a folder",
         [](const fs::path& root) {
             // move_tree also has to take a single file as its source, with the target naming the
             // file itself.
             write_all(root / L"held", "x");
             return root / L"held";
         },
         [](const fs::path& root) { return platform::move_tree(root / L"held", root / L"moved"); },
         [](const fs::path& root) { EXPECT_EQ(read_all(root / L"moved"), "x"); }},
    };
    return cases;
}

TEST(Win32Platform, EntriesHeldForAMomentAreRetriedUntilFree) {
    // The hold below lasts 700ms, so the test can only succeed if the default budget is well above
    // that.
    ASSERT_GE(platform::retry_budget(), 5s) << "the default budget outlasts a scanner's hold";
    for (const HeldCase& c : held_cases()) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        const fs::path held = c.prepare(temp.path());
        // Declared after the temporary folder and so destroyed before it: the thread is joined and
        // the handle closed by the time the folder is removed.
        Holder holder(held);
        // The hold starts counting just before the operation, so the first attempts meet a blocked
        // file and a later one finds it free.
        holder.release_after(700ms);
        const std::error_code error = c.run(temp.path());
        EXPECT_FALSE(error) << error.message();
        c.check(temp.path());
    }
}

TEST(Win32Platform, AnEntryHeldBeyondTheRetriesFails) {
    // The budget is shared by the whole process. The loop uses only EXPECT checks, so a failed
    // check still reaches the line that restores it.
    const auto saved = platform::retry_budget();
    // Short, so that each case gives up quickly; the holder in this test never lets go by itself.
    platform::set_retry_budget(200ms);
    for (const HeldCase& c : held_cases()) {
        SCOPED_TRACE(c.label);
        if (c.wine_renames_the_folder && under_wine()) continue;
        TempDir temp;
        const fs::path held = c.prepare(temp.path());
        {
            // The inner scope sets the length of the hold: the handle closes at its end, before
            // the operation is tried again.
            Holder holder(held);
            const std::error_code error = c.run(temp.path());
            EXPECT_EQ(error, std::errc::permission_denied) << error.message();
            // The hold shares reading, so the content can be checked while it lasts. read_all
            // gives an empty string for a missing file, so this fails if the refused operation had
            // moved or removed it.
            EXPECT_FALSE(read_all(held).empty()) << "the held file is where it was";
            // Restart Manager names the holder on Windows; Wine's has no list. Either way it answers.
            for (const std::string& name : platform::programs_holding(held)) EXPECT_FALSE(name.empty());
        }
        // Once free, the same call goes through.
        const std::error_code again = c.run(temp.path());
        // Shows that the failed attempt left nothing half done that would get in the way of a new
        // one.
        EXPECT_FALSE(again) << again.message();
        c.check(temp.path());
    }
    platform::set_retry_budget(saved);
}

TEST(Win32Platform, PathsBeyondMaxPathWork) {
    TempDir temp;
    // Three names of 100 characters: past MAX_PATH (260) below any temporary folder.
    const std::wstring name(100, L'\u00e9');
    const fs::path root = temp.path() / L"long";
    const fs::path deep = root / name / name / name;
    // The three names alone make 300 characters, so with the root in front the path is beyond
    // MAX_PATH wherever the temporary folder lies.
    ASSERT_GT(deep.native().size(), 300u);
    ASSERT_FALSE(platform::create_folders(deep));
    EXPECT_EQ(platform::entry_kind(deep), platform::EntryKind::directory);
    EXPECT_FALSE(platform::create_folders(deep)) << "an existing folder is fine";

    std::FILE* out = platform::open_file(deep / L"staged.bin", "wbx");
    ASSERT_NE(out, nullptr);
    std::fputs("content", out);
    // Done before the close because it needs the open stream; the close alone hands the data to
    // the system but does not force it to disk.
    EXPECT_FALSE(platform::sync_file(out));
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_FALSE(platform::sync_path(deep / L"staged.bin"));
    EXPECT_FALSE(platform::sync_path(deep));
    EXPECT_FALSE(platform::rename_path(deep / L"staged.bin", deep / L"final.bin"));
    EXPECT_EQ(platform::file_kind(deep / L"final.bin"), platform::FileKind::regular);
    auto names = platform::list_folder(deep);
    ASSERT_TRUE(names);
    // list_folder gives bare names, not full paths, and the staged name must no longer be among
    // them.
    EXPECT_EQ(*names, std::vector<fs::path>{L"final.bin"});

    const fs::path moved = temp.path() / L"moved";
    // The target already has the first two of the three long levels, so the move has to merge
    // through both before it meets a folder that is new there.
    ASSERT_FALSE(platform::create_folders(moved / name / name));
    ASSERT_FALSE(platform::move_tree(root / name, moved / name)) << "merges into the folder there";
    std::FILE* in = platform::open_file(moved / name / name / name / L"final.bin", "rb");
    ASSERT_NE(in, nullptr);
    char buffer[16] = {};
    std::fread(buffer, 1, sizeof buffer - 1, in);
    std::fclose(in);
    EXPECT_STREQ(buffer, "content");
    EXPECT_FALSE(platform::remove_tree(moved));
    EXPECT_EQ(platform::entry_kind(moved), platform::EntryKind::missing);
    // Only the first long folder was moved out, so root itself is still there and has to be
    // removed separately.
    EXPECT_FALSE(platform::remove_tree(root));
    EXPECT_EQ(platform::entry_kind(root), platform::EntryKind::missing);
    EXPECT_GT(platform::path_length_limit(), 32000u);
}

TEST(Win32Platform, MoveTreeMergesIntoAFolderThatIsThere) {
    TempDir temp;
    const fs::path from = temp.path() / L"staging";
    const fs::path to = temp.path() / L"game";
    fs::create_directories(from / L"data");
    fs::create_directories(to / L"data");
    // The two trees share the folder "data" but no file, so the merge has to descend into it
    // instead of replacing it: a.txt stays and b.txt joins it.
    write_all(from / L"new.txt", "new");
    write_all(from / L"data" / L"b.txt", "b");
    write_all(to / L"data" / L"a.txt", "a");
    write_all(to / L"kept.txt", "kept");
    const std::error_code error = platform::move_tree(from, to);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(read_all(to / L"new.txt"), "new");
    EXPECT_EQ(read_all(to / L"data" / L"a.txt"), "a");
    EXPECT_EQ(read_all(to / L"data" / L"b.txt"), "b");
    EXPECT_EQ(read_all(to / L"kept.txt"), "kept");
    EXPECT_EQ(platform::entry_kind(from), platform::EntryKind::missing);

    // A file in the way is not replaced.
    fs::create_directories(from);
    write_all(from / L"kept.txt", "other");
    // Here a file of the same name is on both sides. The move has to report it and leave the
    // target's content alone, unlike rename_path, which replaces.
    EXPECT_EQ(platform::move_tree(from, to), std::errc::file_exists);
    EXPECT_EQ(read_all(to / L"kept.txt"), "kept");
    EXPECT_EQ(platform::move_tree(temp.path() / L"missing", to), std::errc::no_such_file_or_directory);
}

TEST(Win32Platform, ACallerWaitSeesAProcessCreatedAfterUsAsEnded) {
    TempDir temp;
    const fs::path release = temp.path() / L"release";
    const fs::path started = temp.path() / L"started";
    const platform::ProcessId pid =
        start_child({"--hold", platform::to_utf8(started), platform::to_utf8(release)});
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(wait_for_file(started));
    // A caller must have been running before the program it started. A process created later
    // therefore only has the caller's old id, and the wait ends at once although the process is
    // alive.
    EXPECT_TRUE(platform::wait_for_caller_exit(pid, GENEROUS)) << "created after us: not our caller";
    // The plain wait goes by the id alone, so for the same process it times out.
    EXPECT_FALSE(platform::wait_for_process_exit(pid, 100ms)) << "it is still running";
    // This process was not created after itself, so its own id stands in for a real caller that is
    // still running.
    EXPECT_FALSE(platform::wait_for_caller_exit(platform::current_process_id(), 100ms))
        << "a process not created after us is waited for";
    publish(release, "go");
    EXPECT_TRUE(platform::wait_for_process_exit(pid, GENEROUS));
}

TEST(Win32Platform, ExecutablePathIsSpelledAsTheFileSystemHasIt) {
    TempDir temp;
    const fs::path game = temp.path() / L"game";
    fs::create_directories(game);
    const fs::path copy = game / L"zorvan-t\u00e9st.exe";
    // A copy of this program, so that the child reports a path whose spelling the test has chosen.
    fs::copy_file(self(), copy);
    const fs::path out = temp.path() / L"self";
    platform::ProcessStart start;
    // Starts the copy under another spelling, which the case-insensitive file system accepts, the
    // accented letter included. The child has to report the names as stored, not as they were
    // typed here.
    start.program = temp.path() / L"GAME" / L"ZORVAN-T\u00c9ST.EXE";
    start.arguments = {"--self", platform::to_utf8(out)};
    auto pid = platform::start_process(start);
    ASSERT_TRUE(pid) << pid.error().message();
    ASSERT_TRUE(wait_for_file(out));
    const fs::path seen = platform::path_from_utf8(read_all(out));
    EXPECT_EQ(seen.filename(), L"zorvan-t\u00e9st.exe");
    EXPECT_EQ(seen.parent_path().filename(), L"game");
    EXPECT_TRUE(fs::equivalent(seen, copy));
    // The prefix for long paths is for system calls only and must not show in the reported path.
    EXPECT_FALSE(seen.native().starts_with(L"\\\\?\\"));
    // Windows does not delete the file of a running program, so the child has to end before the
    // temporary folder is removed.
    EXPECT_TRUE(platform::wait_for_process_exit(*pid, GENEROUS));
}

TEST(Win32Platform, CreatePrivateFileNeverOverwrites) {
    TempDir temp;
    const fs::path key = temp.path() / L"s\u00e9cret.key";
    EXPECT_FALSE(platform::create_private_file(key, "seed\n"));
    EXPECT_EQ(read_all(key), "seed\n");
    // The second call has to fail and leave the first content in place, as the last check
    // confirms.
    EXPECT_EQ(platform::create_private_file(key, "other\n"), std::errc::file_exists);
    EXPECT_EQ(read_all(key), "seed\n");
}

TEST(Win32Platform, ExecutablePathIsThisProgram) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(platform::file_kind(*path), platform::FileKind::regular);
    // Tied to the name of the test binary: renaming the build target means changing this text as
    // well.
    EXPECT_EQ(path->filename(), L"platform_win32_test.exe");
    EXPECT_EQ(platform::current_process_id(), static_cast<platform::ProcessId>(GetCurrentProcessId()));
}

struct ArgumentsCase {
    const char* label;
    std::vector<std::string> arguments;
};

// Sends awkward arguments through a real process start and compares them with what the child
// writes back. Each set goes both ways, as a list of arguments and as a ready command line.
TEST(Win32Platform, StartedProcessReceivesEveryArgumentUnchanged) {
    // The sets aim at Windows' quoting rules. An empty argument needs quotes to exist at all. A
    // trailing backslash inside quotes must be doubled or it would escape the closing quote. Two
    // backslashes before a quote character must be written as five, two for each backslash and one
    // for the quote.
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
            // The child writes both of its files before it ends, so after this wait they are
            // complete or will never come.
            ASSERT_TRUE(platform::wait_for_process_exit(*pid, GENEROUS)) << c.label;
            ASSERT_TRUE(wait_for_file(out)) << c.label;
            std::vector<std::string> received;
            std::istringstream lines(read_all(out));
            // echo puts a NUL after each argument, a character no argument can contain. An empty
            // argument still gives an item, and the final NUL does not add an extra one.
            for (std::string item; std::getline(lines, item, '\0');) received.push_back(item);
            EXPECT_EQ(received, c.arguments) << c.label << (exact_text ? " (exact text)" : "");
            // The child's current folder shows that working_directory took effect on both routes.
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
    // With a zero timeout this is a plain question about the present state.
    EXPECT_TRUE(platform::wait_for_process_exit(pid, 0ms)) << "an ended process stays ended";
    EXPECT_TRUE(platform::wait_for_process_exit(0x7FFFFFF0, 0ms)) << "an id that names no process";
    // A negative id names no process either and counts as ended, not as an error.
    EXPECT_TRUE(platform::wait_for_process_exit(-1, 0ms));
}

struct LockCase {
    const char* label;
    bool folder;
};

// Three files order the steps: the child publishes "trying" before it asks for the lock and
// "locked" once it has it, and it ends after the parent publishes "release". Both a file and a
// folder have to work as the locked path.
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
            // Held to the end of the inner block, whose closing brace is what lets the child
            // continue.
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
        // Two answers are nested here: the outer one says that the attempt itself worked, the
        // inner one whether the lock was obtained. A lock held elsewhere is a normal result, not
        // an error.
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
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    auto by_path = platform::load_module(fs::path(system) / L"version.dll");
    ASSERT_TRUE(by_path) << by_path.error();
    EXPECT_NE(platform::module_symbol(*by_path, "GetFileVersionInfoSizeW"), nullptr);
    EXPECT_NE(platform::module_symbol(*kernel, "GetCurrentProcessId"), nullptr);
    // An unknown name gives a null pointer.
    EXPECT_EQ(platform::module_symbol(*kernel, "NoSuchExport"), nullptr);
    TempDir temp;
    const fs::path path = temp.path() / L"m\u00fcssing.dll";
    auto missing = platform::load_module(path);
    ASSERT_FALSE(missing);
    // The error is text for the user, and it has to start with the path in UTF-8 so that the
    // module can be told from it.
    EXPECT_TRUE(missing.error().starts_with(platform::to_utf8(path) + ": ")) << missing.error();
    // A cut-off image is refused by the loader, not mapped.
    const std::string image = read_all(self());
    const fs::path truncated = temp.path() / L"cut.dll";
    // The first half keeps the start of the image, headers included, but lacks data that those
    // headers describe.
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
    // Remembers whether the value was there at all, because the test deletes it and must put it
    // back only if the user had one.
    const bool had = RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&saved), &size) == ERROR_SUCCESS;
    for (const DWORD value : {0ul, 1ul}) {
        RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
        // The value 0 has to give false and 1 true; the missing value below gives no answer, which
        // is different from false.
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
    // Appends the four bytes of the number in memory order, which on Windows is lowest byte first.
    const auto put = [&blob](DWORD value) {
        blob.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(0x46);
    put(0);
    put(flags);
    // The length goes before the text, without a terminator: "proxy.example:8080" has 18
    // characters, so 18 is stored.
    put(static_cast<DWORD>(proxy.size()));
    blob += proxy;
    // The length of "<local>"; the two have to be changed together.
    put(7);
    blob += "<local>";
    // A length of zero: no script address follows.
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
    // Cut to the bytes actually read, so that the same value is written back at the end without
    // padding.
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
    // Starts at 2, after the mode and the output path, so only the arguments under test are
    // reported.
    for (std::size_t i = 2; i < arguments.size(); ++i) text += arguments[i] + '\0';
    // Written before the publish below: the parent may read it as soon as the main file appears.
    write_all(out.wstring() + L".cwd", platform::to_utf8(fs::current_path()));
    publish(out, text);
    return 0;
}

int hold(const std::vector<std::string>& arguments) {
    publish(platform::path_from_utf8(arguments[1]), "");
    // The wait has a limit, so a child whose parent has gone ends by itself, with exit code 1.
    return wait_for_file(platform::path_from_utf8(arguments[2])) ? 0 : 1;
}

int report_self(const std::vector<std::string>& arguments) {
    auto path = platform::executable_path();
    // Published even when the path is unknown, as an empty file, so the parent fails on its checks
    // at once and does not sit out its wait.
    publish(platform::path_from_utf8(arguments[1]), path ? platform::to_utf8(*path) : "");
    return path ? 0 : 1;
}

int lock(const std::vector<std::string>& arguments) {
    // Has to come before the lock call, which blocks while the parent holds the lock. The
    // arguments after the mode are the locked path, then the "trying", "locked" and "release"
    // files.
    publish(platform::path_from_utf8(arguments[2]), "");
    auto held = platform::lock_exclusive(platform::path_from_utf8(arguments[1]));
    if (!held) return 2;
    publish(platform::path_from_utf8(arguments[3]), "");
    if (!wait_for_file(platform::path_from_utf8(arguments[4]))) return 1;
    // Ends holding the lock, as a killed updater would.
    std::fflush(nullptr);
    // Ends the process without running destructors of local objects, so `held` never releases the
    // lock itself and only the system can.
    ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The list starts after the program name, as the checks of arguments[0] for a mode show.
    const std::vector<std::string> arguments = platform::arguments(argc, argv);
    // Takes any number of arguments because those under test follow the output path. The other
    // modes need an exact count and otherwise fall through to the tests. All child modes return
    // before GoogleTest sees the command line.
    if (!arguments.empty() && arguments[0] == "--echo") return echo(arguments);
    if (arguments.size() == 3 && arguments[0] == "--hold") return hold(arguments);
    if (arguments.size() == 5 && arguments[0] == "--lock") return lock(arguments);
    if (arguments.size() == 2 && arguments[0] == "--self") return report_self(arguments);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
