#include "test_support.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>
#include <zip.h>

// POSIX leaves this declaration to the program; child_environment walks the array up to its null
// entry.
extern char** environ;

namespace zorvan::test {

fs::path fixtures_dir() { return fs::path(ZORVAN_TEST_FIXTURES); }

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    // For an empty file this sets failbit on `text`, which does not throw, so the result is an
    // empty string.
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, std::string_view content, bool executable) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    if (executable)
        fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
}

TempDir::TempDir() {
    std::random_device random;
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("zorvan-test-" + std::to_string(random()));
        std::error_code error;
        // A name already taken gives false without an error, so it is never adopted; the loop just
        // draws another number.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code error;
    // Tests may leave read-only folders behind.
    for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::end(it); it.increment(error)) {
        // Rights are granted before the increment descends into a folder, so an unreadable one can
        // be entered. Links are skipped because fs::permissions follows them and would change a
        // target outside this tree.
        if (!it->is_symlink(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    // The error_code overloads are used throughout because a destructor must not throw.
    fs::remove_all(path_, error);
}

// The script appends to its log, so several starts add up. For version 1.2.0 started with two
// arguments it writes version=1.2.0, the working folder and args=2. The version sits inside single
// quotes in the shell text, so it must not contain one.
std::string game_script(std::string_view version) {
    return "#!/bin/sh\n"
           "log=\"${ZORVAN_GAME_LOG:-/dev/null}\"\n"
           "printf 'version=%s\\ncwd=%s\\nargs=%s\\n' '" +
           std::string(version) + "' \"$(pwd)\" \"$#\" >> \"$log\"\n";
}

std::string install_record(std::string_view id, std::string_view version, std::string_view launcher) {
    nlohmann::json record{{"id", id}, {"version", version}, {"launcher", launcher}};
    // Objects are kept sorted by key, so equal values give the same bytes whatever order they are
    // listed in.
    return record.dump() + "\n";
}

// Records its command line, one argument a line, for a test to read back; without arguments it
// appends nothing.
static const char* const UPDATER_SCRIPT =
    "#!/bin/sh\n"
    "log=\"${ZORVAN_UPDATER_LOG:-/dev/null}\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$log\"\n";

const char* const WINDOW_MODULE_FILE = ZORVAN_WINDOW_MODULE_FILE;

namespace {

// Name in the game folder, and the built file.
std::vector<std::pair<std::string, fs::path>> launcher_sources(const fs::path& built_launcher) {
    std::vector<std::pair<std::string, fs::path>> sources{{"Zorvan", built_launcher}};
    const std::string module = WINDOW_MODULE_FILE;
    // The module is expected beside the built launcher, under the same name it gets in the game
    // folder.
    if (!module.empty()) sources.emplace_back(module, built_launcher.parent_path() / module);
    return sources;
}

}  // namespace

void copy_launcher(const fs::path& built_launcher, const fs::path& game_folder) {
    // fs::copy_file throws when the target exists, so the game folder must be there but must not
    // hold these files yet.
    for (const auto& [name, from] : launcher_sources(built_launcher)) fs::copy_file(from, game_folder / name);
}

// The same files as copy_launcher installs, but as name and content, the form make_release takes
// its files in.
std::map<std::string, std::string> launcher_files(const fs::path& built_launcher) {
    std::map<std::string, std::string> files;
    for (const auto& [name, from] : launcher_sources(built_launcher)) files[name] = read_file(from);
    return files;
}

// Lays out the game and packages folders under one root, with the updater beside them rather than
// inside the game folder. A binary that the options leave empty is replaced by a script or
// placeholder text. Use a fresh base: copying a binary over an existing file throws.
TestInstallation make_installation(const fs::path& base, const InstallationOptions& options) {
    TestInstallation inst;
    inst.root = base / "root";
    inst.game = inst.root / "game";
    const std::string launcher_name = options.windows ? "Zorvan.exe" : "Zorvan";
    const fs::path updater = inst.root / (options.windows ? "updater.exe" : "updater");
    inst.launcher = inst.game / launcher_name;
    inst.packages = inst.root / "packages";
    fs::create_directories(inst.game);
    fs::create_directories(inst.packages);
    if (options.portable) write_file(inst.root / ".portable", "");
    if (options.updater_binary.empty())
        write_file(updater, UPDATER_SCRIPT, true);
    else
        fs::copy_file(options.updater_binary, updater);
    // Only the branch without `windows` brings the window module along; the Windows one copies the
    // launcher alone, under its .exe name.
    if (options.launcher_binary.empty())
        write_file(inst.launcher, "placeholder launcher\n", true);
    else if (options.windows)
        fs::copy_file(options.launcher_binary, inst.launcher);
    else
        copy_launcher(options.launcher_binary, inst.game);
    // The game has the same file name for both platforms. Without `game` it is left out, yet
    // install.json is still written below.
    if (options.game && !options.game_binary.empty())
        fs::copy_file(options.game_binary, inst.game / "ZorvanGame.exe");
    else if (options.game)
        write_file(inst.game / "ZorvanGame.exe", game_script(options.version), true);
    write_file(inst.game / "install.json", install_record(options.id, options.version, launcher_name));
    return inst;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: a byte 0x3c gives '3' and then 'c', so a SHA-256 digest
        // of 32 bytes becomes 64 lowercase digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_file_hex(const fs::path& file) { return sha256_hex(read_file(file)); }

// Reduces a tree to one digest over relative paths, modes, link targets and file contents, so two
// trees can be compared with one string. Times and owners do not count, nor does the mode of `dir`
// itself.
std::string hash_tree(const fs::path& dir) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto& entry = *it;
        std::string line = fs::relative(entry.path(), dir).generic_string();
        // The status of the link itself is taken, so a link is recorded by its target and a
        // dangling one does not fail.
        auto status = entry.symlink_status();
        // The mode is written in decimal: 0755 appears as mode=493.
        line += " mode=" + std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status)) {
            line += " link=" + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            line += " dir";
        } else if (fs::is_regular_file(status)) {
            line += " file=" + sha256_file_hex(entry.path());
        } else {
            line += " other";
        }
        lines.push_back(line);
    }
    // Directory iteration has no defined order; without sorting, equal trees could give different
    // digests.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return sha256_hex(all);
}

// Cuts at the first CR or LF, so "ab12\r\n" gives "ab12"; text without a line end comes back
// whole.
static std::string first_line(std::string text) {
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::string release_public_key_hex() { return first_line(read_file(fixtures_dir() / "release.pub")); }

std::string sign_release(std::string_view message) {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    std::string seed_hex = first_line(read_file(fixtures_dir() / "release.secret"));
    unsigned char seed[crypto_sign_SEEDBYTES];
    size_t seed_length = 0;
    // With no end pointer given, sodium_hex2bin fails on any character that is not a hex digit.
    // The length check then catches a seed that is valid but too short.
    if (sodium_hex2bin(seed, sizeof seed, seed_hex.data(), seed_hex.size(), nullptr, &seed_length, nullptr) != 0 ||
        seed_length != sizeof seed)
        throw std::runtime_error("bad release.secret");
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // The key pair follows from the seed alone and Ed25519 signing is deterministic, so the same
    // message gets the same signature in every run.
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    sodium_memzero(seed, sizeof seed);
    // The signature is raw bytes, not hex, and may contain zeros, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open failed for " + archive.string());
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 leaves the buffer with the entry. libzip reads it only in zip_close, so
            // the entries must stay unchanged until then.
            zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // zip_file_add takes over the source only when it succeeds; after a failure it is
            // still ours to free.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) {
            // The text belongs to the archive handle, so it is copied before zip_discard frees
            // that.
            std::string message = zip_strerror(zip);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + entry.name + ": " + message);
        }
        // The Unix mode lives in the upper 16 bits of the external attributes: 0100755 is 0x81ED
        // and is stored as 0x81ED0000. A mode of 0 keeps libzip's default.
        if (entry.unix_mode != 0)
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                              static_cast<zip_uint32_t>(entry.unix_mode) << 16);
        if (!entry.directory)
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), entry.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                     0);
    }
    if (zip_close(zip) != 0) {
        std::string message = zip_strerror(zip);
        // A failed zip_close leaves the handle open, so it still has to be discarded.
        zip_discard(zip);
        throw std::runtime_error("zip_close: " + message);
    }
}

// Files of a small game, keyed by path relative to the game folder. Three of the four contain the
// version, so an update between two versions changes those and leaves `Zorvan` alone.
std::map<std::string, std::string> default_game_files(std::string_view version) {
    return {
        {"install.json", install_record("ZorvanTest", version)},
        {"ZorvanGame.exe", game_script(version)},
        {"Zorvan", "#!/bin/sh\n"},  // the record's launcher; tests that start it put the built one here
        {"data/level1.txt", "level one of " + std::string(version) + "\n"},
    };
}

std::string manifest_json(std::string_view version, const std::string& file_name, const std::string& package,
                          const std::map<std::string, std::string>& files) {
    // Starting from an explicit object makes an empty file list come out as {} and not as null.
    nlohmann::json digests = nlohmann::json::object();
    // These digests are of the single files, while the asset's SHA256 and Size below describe the
    // zipped package.
    for (const auto& [name, content] : files) digests[name] = sha256_hex(content);
    nlohmann::json asset{{"PackageId", "ZorvanTest"}, {"Version", version},          {"Type", "Full"},
                         {"FileName", file_name},     {"SHA1", ""},                  {"SHA256", sha256_hex(package)},
                         {"Size", package.size()},    {"NotesMarkdown", ""},         {"NotesHtml", ""}};
    nlohmann::json manifest{{"version", version}, {"feed", {{"Assets", nlohmann::json::array({asset})}}},
                            {"files", digests}};
    return manifest.dump(2) + "\n";
}

Release make_release(std::string_view version, const std::map<std::string, std::string>& files) {
    Release release;
    release.version = version;
    release.file_name = "ZorvanTest-" + std::string(version) + "-full.nupkg";
    TempDir scratch;
    std::vector<ZipEntry> entries;
    for (const auto& [name, content] : files) {
        bool executable = name == "ZorvanGame.exe" || name == "Zorvan";
        entries.push_back({name, content, false, false, executable ? 0100755u : 0100644u});
    }
    write_zip(scratch.path() / "package.zip", entries);
    release.package = read_file(scratch.path() / "package.zip");
    release.manifest = manifest_json(version, release.file_name, release.package, files);
    // The signature covers these exact bytes, the closing line feed included, so the manifest must
    // not be changed or formatted again afterwards.
    release.signature = sign_release(release.manifest);
    return release;
}

Release make_release(std::string_view version) { return make_release(version, default_game_files(version)); }

static std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                  const std::vector<std::string>& unset_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The "=" is part of the comparison, so the key PATH does not also match an entry such as
        // PATHEXT=.
        auto named = [&](std::string_view key) { return entry.starts_with(std::string(key) + "="); };
        // Inherited entries that are overridden are dropped first, so a key does not appear twice
        // with two values.
        bool dropped = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& kv) { return named(kv.first); }) ||
                       std::any_of(unset_env.begin(), unset_env.end(), [&](const auto& key) { return named(key); });
        if (!dropped) env_text.emplace_back(entry);
    }
    // Added after the filter: a key in both lists is still set, because `unset_env` removes only
    // inherited entries.
    for (const auto& [key, value] : extra_env) env_text.push_back(key + "=" + value);
    return env_text;
}

// Starts a program and returns its pid, or -1 when it cannot be started. `argv` must hold at least
// the program name. The caller has to reap the child.
static pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env_text, const fs::path& cwd,
                   posix_spawn_file_actions_t* extra_actions = nullptr) {
    std::vector<char*> envp;
    // posix_spawnp wants mutable char pointers, so they point into local copies, which must not be
    // changed or moved before the call.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t own;
    posix_spawn_file_actions_t* actions = extra_actions;
    if (!actions) {
        posix_spawn_file_actions_init(&own);
        actions = &own;
    }
    // File actions run in the order they were added. The change of folder comes after the
    // caller's, so relative output files are still opened from the parent's working directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], actions, nullptr, argp.data(), envp.data());
    // Actions passed in stay the caller's to destroy.
    if (!extra_actions) posix_spawn_file_actions_destroy(&own);
    return rc == 0 ? pid : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extra_env,
                           const std::vector<std::string>& unset_env, const fs::path& working_directory) {
    pid_ = spawn(argv, child_environment(extra_env, unset_env), working_directory);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

ChildProcess::ChildProcess(const ProcessOptions& options, const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors for which no action is added are inherited from the test process.
    if (options.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.stdout_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn(argv, child_environment(options.extra_env, options.unset_env), options.working_directory, &actions);
    // Destroyed before the check, so the throwing path frees them too.
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    // Once reaped, the pid may belong to another process, so a stored status must keep any signal
    // from being sent.
    if (status_) return *status_;
    kill(pid_, SIGTERM);
    if (auto status = wait(grace)) return *status;
    kill(pid_, SIGKILL);
    // A blocking wait is enough here, since SIGKILL cannot be caught or ignored. A child ended by
    // it reports 128 + 9 = 137, one ended by SIGTERM 143.
    int status = 0;
    status_ = waitpid(pid_, &status, 0) == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
    return *status_;
}

// Returns the exit status, or -1 both when the program does not start and when it outlasts the
// limit, so a caller cannot tell these two apart.
int run_program(const std::vector<std::string>& argv, const fs::path& working_directory, std::chrono::seconds limit,
                const std::vector<std::pair<std::string, std::string>>& extra_env) {
    try {
        ChildProcess child(argv, extra_env, {}, working_directory);
        return child.wait(limit).value_or(-1);  // past the limit it is killed and reaped on scope exit
    } catch (const std::runtime_error&) {
        return -1;
    }
}

ProgramOutput run_captured(const std::vector<std::string>& argv, const ProcessOptions& options,
                           std::chrono::milliseconds limit) {
    TempDir logs;
    ProcessOptions captured = options;
    // Output goes to files rather than pipes, so a child that writes a lot cannot block on a full
    // pipe while nobody reads. Any output files the caller set are replaced.
    captured.stdout_file = logs.path() / "out";
    captured.stderr_file = logs.path() / "err";
    captured.null_stdin = true;
    ProgramOutput result;
    try {
        ChildProcess child(captured, argv);
        auto status = child.wait(limit);
        if (status) {
            result.status = *status;
        } else {
            // Past the limit the child is ended before its files are read, so what it wrote until
            // then is still returned. `result.status` keeps its initial value.
            child.stop(std::chrono::seconds(5));
        }
    } catch (const std::runtime_error&) {
        return result;  // it did not start
    }
    std::error_code error;
    if (fs::exists(captured.stdout_file, error)) result.out = read_file(captured.stdout_file);
    if (fs::exists(captured.stderr_file, error)) result.err = read_file(captured.stderr_file);
    return result;
}

// Covers a child that was never waited for or whose wait ran out; without the waitpid it would
// stay a zombie until the tests end.
ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

// Polls for the end of the child and stores its status, so later calls answer from the stored
// value. An empty result leaves the child alone, and the caller may wait again or stop it.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        // The child is looked at before the clock, so even a limit of zero notices one that has
        // already ended.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Xvfb::Xvfb() : Xvfb(XvfbOptions{}) {}

// Starts the server and lets it choose a free display, which it reports through a pipe on
// descriptor 3. A failure does not throw; it leaves `display_` unset.
Xvfb::Xvfb(const XvfbOptions& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // dup2 onto 3 clears close-on-exec, unless the write end already is 3.
    if (fds[1] == 3) {
        // Moves the write end to 10 or above, so that the dup2 below has two different descriptors
        // and yields a 3 the child inherits.
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.error_log)
        posix_spawn_file_actions_addopen(&actions, 2, options.error_log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp"},
                 child_environment({}, {}), {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy must be closed, or the read below would never see end of file when Xvfb
    // exits early.
    close(fds[1]);
    std::string number;
    // Xvfb writes the display number and a line feed once it accepts clients; a hung one is not
    // waited for past the deadline.
    pollfd readable{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // The short timeout brings the loop back to its deadline check about every 200 ms even
        // when nothing arrives.
        if (poll(&readable, 1, 200) <= 0) continue;
        char c = 0;
        // End of file also ends the loop; if no digit came before it, `number` is empty and no
        // display is set.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

// SIGTERM gives Xvfb the chance to remove its lock and socket files. It gets 250 rounds of 20 ms,
// about 5 seconds, before SIGKILL.
Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
}

// ---- server -------------------------------------------------------------------------------------

TestServer::TestServer(bool trusted_certificate, int port) {
    auto dir = fixtures_dir();
    auto cert = dir / (trusted_certificate ? "server.pem" : "other-server.pem");
    auto key = dir / (trusted_certificate ? "server.key" : "other-server.key");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("SSLServer cannot load the fixture certificate");
    server_->set_keep_alive_max_count(100);
    // SO_REUSEADDR alone: cpp-httplib's default SO_REUSEPORT would let two live servers share a
    // fixed port and split its connections, and would leave TIME_WAIT entries that block other
    // servers (nginx) from binding the port for a minute.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Runs ahead of routing, so requests that end in 404 are logged as well; Unhandled passes the
    // request on.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        log_.push_back({request.method, request.path, request.headers, request.remote_port});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One catch-all route looks the exact path up in `routes_`, so tests can add or replace
    // answers while the server runs.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<Handler> handler;
        {
            // The lock is held only for the lookup. A handler may itself call pause or on_get,
            // which take the same mutex, and the shared pointer keeps it alive if it is replaced
            // during the call.
            std::lock_guard lock(mutex_);
            auto found = routes_.find(request.path);
            if (found != routes_.end()) handler = found->second;
        }
        if (handler) {
            (*handler)(request, response);
        } else {
            response.status = 404;
        }
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
    } else {
        // A fixed port may still be held by a server that is just closing; wait a little.
        bool bound = false;
        // At most 300 tries 200 ms apart, about a minute.
        for (int i = 0; i < 300 && !bound; ++i) {
            bound = server_->bind_to_port("127.0.0.1", port);
            if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!bound) throw std::runtime_error("cannot bind port " + std::to_string(port));
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to 5 seconds for the accept loop, so that a test normally finds the server ready.
    // Running out of time does not throw.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TestServer::~TestServer() {
    {
        // The flag is set under the mutex, so a handler in pause cannot test it and then miss the
        // notification. It must come before the join, which would otherwise wait for paused
        // handlers to run out their limit.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestServer::on_get(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A path set again replaces the old handler in a new object; a call already running finishes
    // with the old one.
    routes_[path] = std::make_shared<Handler>(std::move(handler));
}

void TestServer::serve(const std::string& path, std::string body, int status) {
    on_get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, "application/octet-stream");
    });
}

void TestServer::serve_version(std::string_view version) {
    serve("/v1/version", "{\"version\":\"" + std::string(version) + "\"}");
}

// Serves the manifest, its signature and the package under the paths of one feed. The answer of
// /v1/version is not touched; serve_version sets that separately.
void TestServer::publish(const Release& release) {
    std::string base = "/updates/windows/";
    serve(base + release.version + ".json", release.manifest);
    serve(base + release.version + ".json.sig", release.signature);
    serve(base + release.file_name, release.package);
}

std::vector<LoggedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can go through it while new requests are logged.
    return log_;
}

std::vector<std::string> TestServer::request_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : requests()) paths.push_back(request.path);
    return paths;
}

void TestServer::pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so other requests are served meanwhile. The predicate ignores
    // spurious wake-ups and returns at once when the server is already stopping.
    stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Binds to port 0, lets the kernel choose and reads the choice back into `port`. The caller owns
// the returned descriptor.
static int bound_socket(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

SilentListener::SilentListener() {
    socket_ = bound_socket(port_);
    // Nothing ever accepts: the kernel completes connections from the backlog, so a client
    // connects and then gets no answer.
    if (listen(socket_, 16) != 0) throw std::runtime_error("listen");
}

SilentListener::~SilentListener() { close(socket_); }

int unused_port() {
    int port = 0;
    int fd = bound_socket(port);
    // The port is released before it is returned, so nothing reserves it for the caller.
    close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try gets a new socket, because the state of one is unspecified after a failed
        // connect. The clock is read first, so a limit of zero returns false without a try.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for_free_port(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // With this option, old connections in TIME_WAIT do not make the port count as taken,
        // while a listening socket still does.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopback(port);
        bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (free) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // An empty file does not count, as its writer may have only just created it. A size above
        // zero says that writing has begun, not that it is complete.
        if (fs::exists(file, error) && fs::file_size(file, error) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace zorvan::test
