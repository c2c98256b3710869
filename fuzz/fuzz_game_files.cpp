// The game-file check on an archive written to a temporary file, in two kinds of input:
// - raw: the expected list as lines "name<TAB>digest", a blank line, then the archive bytes (no
//   blank line: all archive, one name listed). The outcome must be success or one of the sentences.
// - built (first byte 'B'): the rest describes entries (names, kinds, modes, methods) and one
//   change to the list or the bytes; the harness writes the archive with libzip and knows what the
//   check must say, from the rules written out here independently of the check itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zip.h>

#include "update/game_files.hpp"
#include "update/sentences.hpp"

namespace {

using zorvan::update::ExpectedFiles;

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        std::filesystem::path folder =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        return folder / ("zorvan-fuzz-package-" + std::to_string(getpid()) + ".nupkg");
    }();
    return path;
}

void write_scratch(std::string_view bytes) {
    std::FILE* file = std::fopen(scratch().c_str(), "wb");
    if (!file) std::abort();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

std::string hex_sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool separator(char c) { return c == '/' || c == '\\'; }
bool is_directory(const std::string& name) { return !name.empty() && separator(name.back()); }

// Components split at either slash; a root or drive prefix at the start does not count; empty and
// "." components change nothing; each ".." needs an earlier ordinary component to cancel.
bool name_is_safe(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    if (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        start = 2;
    std::vector<std::string_view> kept;
    std::size_t at = start;
    while (at <= name.size()) {
        std::size_t end = at;
        while (end < name.size() && !separator(name[end])) ++end;
        std::string_view part = name.substr(at, end - at);
        if (part == "..") {
            if (kept.empty()) return false;
            kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        at = end + 1;
    }
    return true;
}

std::string make_name(FuzzedDataProvider& in) {
    static const char* const PARTS[] = {"a", "b", "data", "..", ".", "", "C:", "x.y", "Zorvan"};
    std::string name;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 1: name = "/"; break;
        case 2: name = "C:/"; break;
        case 3: name = "\\"; break;
        default: break;
    }
    int parts = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < parts; ++i) {
        if (i > 0) name += in.ConsumeBool() ? '/' : '\\';
        name += PARTS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(PARTS) - 1)];
    }
    return name;
}

struct Entry {
    std::string name;
    std::string content;
    std::uint32_t mode = 0100644;  // upper 16 bits of the external attributes
    bool unreadable = false;       // encrypted, or a method other than store and deflate
};

void built(FuzzedDataProvider& in) {
    std::vector<Entry> entries;
    int count = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.name = make_name(in);
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: e.name += '/'; break;                       // a directory
            case 1: e.mode = 0120777; break;                    // a symbolic link
            case 2: e.mode = in.ConsumeIntegral<std::uint16_t>(); break;
            case 3: e.unreadable = true; break;
            default: break;
        }
        e.content = in.ConsumeRandomLengthString(64);
        entries.push_back(std::move(e));
    }
    const int change = in.ConsumeIntegralInRange(0, 5);
    const std::size_t corrupt_at = in.ConsumeIntegral<std::uint16_t>();

    std::filesystem::remove(scratch());
    int error = 0;
    zip_t* archive = zip_open(scratch().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) std::abort();
    std::vector<Entry> written;
    for (const Entry& e : entries) {
        if (zip_name_locate(archive, e.name.c_str(), 0) >= 0) continue;  // libzip refuses duplicates
        zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
        zip_int64_t index = source ? zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            continue;
        }
        auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, e.content.size() % 2 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        Entry kept = e;
        if (e.unreadable) {
            bool done = zip_compression_method_supported(ZIP_CM_BZIP2, 1)
                            ? zip_set_file_compression(archive, i, ZIP_CM_BZIP2, 0) == 0
                            : zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "secret") == 0;
            kept.unreadable = done;
        }
        zip_file_set_external_attributes(archive, i, 0, kept.mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS, kept.mode << 16);
        written.push_back(std::move(kept));
    }
    if (zip_close(archive) != 0) std::abort();

    ExpectedFiles expected;
    for (const Entry& e : written)
        if (!is_directory(e.name)) expected[e.name] = hex_sha256(e.content);
    bool known = true;  // whether the harness can tell the outcome in advance
    switch (change) {
        case 1:
            if (!expected.empty()) expected.erase(expected.begin());
            break;
        case 2: expected["listed/but/absent"] = hex_sha256(""); break;
        case 3:
            for (auto& [name, digest] : expected)
                for (char& c : digest)
                    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            break;
        case 4:
            if (!expected.empty()) expected.begin()->second = hex_sha256("something else");
            break;
        case 5: {
            auto size = std::filesystem::file_size(scratch());
            if (size == 0) break;
            std::FILE* file = std::fopen(scratch().c_str(), "r+b");
            std::fseek(file, static_cast<long>(corrupt_at % size), SEEK_SET);
            int byte = std::fgetc(file);
            std::fseek(file, static_cast<long>(corrupt_at % size), SEEK_SET);
            std::fputc(byte ^ 0x5a, file);
            std::fclose(file);
            known = false;
            break;
        }
        default: break;
    }

    // What the check must say, entry by entry in the order written.
    ExpectedFiles remaining = expected;
    bool pass = true;
    for (const Entry& e : written) {
        if (e.unreadable || !name_is_safe(e.name) || (e.mode != 0 && (e.mode & 0xA000u) == 0xA000u)) {
            pass = false;
            break;
        }
        if (is_directory(e.name)) continue;
        auto found = remaining.find(e.name);
        if (found == remaining.end() || found->second != hex_sha256(e.content)) {
            pass = false;
            break;
        }
        remaining.erase(found);
    }
    if (!remaining.empty()) pass = false;

    auto result = zorvan::update::verify_game_files(scratch(), std::move(expected));
    if (!result && result.error().sentence != zorvan::update::VERIFY) std::abort();
    // The reader is stricter than this model (the record, names Windows cannot store, special files,
    // duplicates that differ only in case), so only an acceptance the model refuses is a fault.
    if (known && result.has_value() && !pass) std::abort();
}

void raw(std::string_view input) {
    ExpectedFiles expected;
    std::string_view archive = input;
    if (std::size_t split = input.find("\n\n"); split != std::string_view::npos) {
        std::string_view list = input.substr(0, split);
        archive = input.substr(split + 2);
        while (!list.empty()) {
            std::size_t end = list.find('\n');
            std::string_view line = list.substr(0, end);
            list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
            std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            expected[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
        }
    } else {
        expected["ZorvanGame.exe"] = std::string(64, '0');
    }
    write_scratch(archive);
    auto result = zorvan::update::verify_game_files(scratch(), std::move(expected));
    if (!result && result.error().sentence != zorvan::update::VERIFY) std::abort();  // the file is always readable here
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 'B') {
        FuzzedDataProvider provider(data + 1, size - 1);
        built(provider);
    } else {
        raw(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
}
