#include "helpers.hpp"

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorvan::framework_test {

namespace {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() / ("zorvan-framework-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); !ignored && it != fs::end(it);
         it.increment(ignored)) {
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, std::string_view content, bool executable) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string tree_hash(const fs::path& dir) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(dir, error))) return "";
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
        const fs::path& path = it->path();
        auto status = fs::symlink_status(path);
        std::string line = fs::relative(path, dir).generic_string() + "|" +
                           std::to_string(static_cast<int>(status.type())) + "|" +
                           std::to_string(static_cast<unsigned>(status.permissions()) & 0777) + "|";
        if (fs::is_symlink(status)) {
            line += fs::read_symlink(path).string();
        } else if (fs::is_regular_file(status)) {
            line += sha256_hex(read_file(path));
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return sha256_hex(all);
}

pid_t spawn(const std::vector<std::string>& argv, const Environment& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced =
            std::ranges::any_of(extra, [&](const auto& pair) { return text.starts_with(pair.first + "="); });
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    std::vector<std::string> argv_copy = argv;
    for (auto& arg : argv_copy) args.push_back(arg.data());
    args.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int run(const std::vector<std::string>& argv, const Environment& extra) {
    pid_t pid = spawn(argv, extra);
    return pid < 0 ? -1 : wait_child(pid);
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create " + archive.string());
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error("cannot add " + entry.name + ": " + zip_strerror(zip));
        auto i = static_cast<zip_uint64_t>(index);
        if (!entry.directory) zip_set_file_compression(zip, i, entry.method, 0);
        if (entry.unix_mode)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
        if (entry.encrypt && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, "secret") != 0) {
            throw std::runtime_error(std::string("cannot encrypt: ") + zip_strerror(zip));
        }
    }
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("cannot write " + archive.string() + ": " + text);
    }
}

std::string record_json(std::string_view id, std::string_view version, std::string_view launcher) {
    return "{\"id\": \"" + std::string(id) + "\", \"version\": \"" + std::string(version) +
           "\", \"launcher\": \"" + std::string(launcher) + "\"}";
}

}  // namespace zorvan::framework_test
