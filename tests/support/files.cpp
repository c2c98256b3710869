/*
 * Handles whole-file reads and writes, temporary folders and SHA-256 digests for the tests. File
 * contents travel as byte strings held entirely in memory: read_file produces one and sha256_hex
 * digests one. hash_tree and file_digests apply that pair across a folder, the first reducing it
 * to a single digest, the second to a map by name. Failed reads and writes throw, while the
 * polling function answers with a bool.
 */
#include "files.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorvan::test {

fs::path fixtures_dir() {
    return fs::path(ZORVAN_TEST_FIXTURES);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    // An empty file inserts no characters, which sets failbit on `text` alone; str() still returns
    // the empty string.
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, std::string_view content, bool executable) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is seen by
    // the check below. A failed open ends there too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    // Exactly, also when the file was there already with another mode.
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
}

TempDir::TempDir() {
    std::random_device random;
    for (int i = 0; i < 100; ++i) {
        auto candidate = fs::temp_directory_path() / ("zorvan-test-" + std::to_string(random()));
        std::error_code error;
        // False when the folder already exists, so a true result means this object created it.
        // Otherwise another number is drawn.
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
    for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::end(it);
         it.increment(error)) {
        // Setting permissions follows links, so a symlink would change its target, perhaps outside
        // this folder. The bits are added before increment() descends into the entry.
        if (!it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path_, error);
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Byte 175 gives 175 >> 4 = 10, 'a', then 175 & 15 = 15, 'f'. Small bytes keep their
        // leading zero.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_file_hex(const fs::path& file) {
    return sha256_hex(read_file(file));
}

std::string hash_tree(const fs::path& dir) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto& entry = *it;
        std::string line = fs::relative(entry.path(), dir).generic_string();
        auto status = entry.symlink_status();
        // The mode is written in decimal: 0644 appears as mode=420.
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
    // Directory iteration has no specified order; sorting makes equal trees hash equally.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return sha256_hex(all);
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is tested before the file, so a zero limit returns false without looking.
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (fs::exists(file, error) && fs::file_size(file, error) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::map<std::string, std::string> file_digests(const fs::path& dir) {
    std::map<std::string, std::string> digests;
    // is_regular_file() follows links, so a link to a regular file is listed under its own name
    // with the target's digest.
    for (const auto& item : fs::recursive_directory_iterator(dir))
        if (item.is_regular_file())
            digests[item.path().lexically_relative(dir).generic_string()] = sha256_file_hex(item.path());
    return digests;
}

}  // namespace zorvan::test
