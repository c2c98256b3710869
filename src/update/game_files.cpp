#include "update/game_files.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "framework/entry_names.hpp"
#include "platform/platform.hpp"

namespace zorvan::update {

namespace {

// Large enough that hashing, not libzip's call overhead, dominates on multi-gigabyte packages.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;
constexpr std::size_t DIGEST_HEX_LENGTH = 64;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct DigestCloser {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestTypeCloser {
    void operator()(EVP_MD* type) const { EVP_MD_free(type); }
};

// Only the failure path builds text, so a passing package costs no formatting.
std::unexpected<Sentence> fail(Sentence sentence, std::string* reason, std::string_view cause,
                               std::string_view detail = {}) {
    if (reason) {
        reason->assign(cause);
        if (!detail.empty()) {
            reason->append(": ");
            reason->append(detail);
        }
    }
    return std::unexpected(sentence);
}

std::unexpected<Sentence> fail_entry(std::string* reason, std::string_view cause, std::string_view name,
                                     std::string_view detail = {}) {
    if (reason) {
        std::string text(cause);
        text.append(" \"");
        text.append(name);
        text.push_back('"');
        return fail(VERIFY, reason, text, detail);
    }
    return std::unexpected(VERIFY);
}

void to_lower_hex(const unsigned char* bytes, std::size_t count, char* out) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
}

}  // namespace

std::expected<void, Sentence> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                                                std::string* reason) {
    // A folder or device under the package's name is as unusable as a missing file; checking first
    // also keeps fopen from blocking on a FIFO.
    if (platform::file_kind(package) != platform::FileKind::regular)
        return fail(EXTRACT, reason, "package is not a readable regular file");
    std::FILE* file = platform::open_file(package, "rb");
    if (!file) return fail(EXTRACT, reason, "cannot open package for reading", std::strerror(errno));

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        std::string detail = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(VERIFY, reason, "cannot read package", detail);
    }
    // Opening an entry reads only the lengths in its local header; the consistency check also
    // compares every local header with its central-directory record, so a damaged one is caught.
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);  // also closes the file
        std::string detail = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(VERIFY, reason, "not a readable ZIP archive", detail);
    }
    zip_error_fini(&error);

    std::unique_ptr<EVP_MD, DigestTypeCloser> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    std::unique_ptr<EVP_MD_CTX, DigestCloser> digest(EVP_MD_CTX_new());
    if (!sha256 || !digest) return fail(VERIFY, reason, "SHA-256 is not available");
    auto block = std::make_unique_for_overwrite<unsigned char[]>(READ_BLOCK);
    std::string name;  // reused so the map lookup allocates nothing for most entries

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return fail(VERIFY, reason, "cannot count archive entries");
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto i = static_cast<zip_uint64_t>(index);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_STRICT, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            return fail(VERIFY, reason, "damaged central directory entry", zip_strerror(archive.get()));
        name.assign(stat.name);

        // libzip itself reads bzip2, lzma and others; the package format allows only these two.
        if (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || stat.encryption_method != ZIP_EM_NONE)
            return fail_entry(reason, "encrypted entry", name);
        if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
            (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
            return fail_entry(reason, "unsupported compression method in entry", name);
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
        if (!entry) return fail_entry(reason, "cannot open entry", name, zip_strerror(archive.get()));

        // libzip 1.7 stores a NUL inside a name as a space, so the NUL rule can only see what it returns.
        if (!framework::entry_name_is_safe(name)) return fail_entry(reason, "unsafe entry name", name);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0)
            return fail_entry(reason, "cannot read attributes of entry", name, zip_strerror(archive.get()));
        if (framework::entry_is_link(attributes)) return fail_entry(reason, "symbolic link entry", name);
        if (framework::entry_is_directory(name)) continue;

        auto listed = expected.find(name);
        if (listed == expected.end()) return fail_entry(reason, "entry not listed or listed twice", name);
        auto matched = expected.extract(listed);

        if (EVP_DigestInit_ex(digest.get(), sha256.get(), nullptr) != 1)
            return fail(VERIFY, reason, "SHA-256 is not available");
        for (;;) {
            // The CRC-32 (and size) check happens inside libzip on the read that reaches the end.
            zip_int64_t got = zip_fread(entry.get(), block.get(), READ_BLOCK);
            if (got < 0) return fail_entry(reason, "cannot read entry", name, zip_file_strerror(entry.get()));
            if (got == 0) break;
            if (EVP_DigestUpdate(digest.get(), block.get(), static_cast<std::size_t>(got)) != 1)
                return fail(VERIFY, reason, "SHA-256 failed");
        }
        if (zip_fclose(entry.release()) != 0) return fail_entry(reason, "cannot finish reading entry", name);

        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest.get(), bytes, &length) != 1 || length * 2 != DIGEST_HEX_LENGTH)
            return fail(VERIFY, reason, "SHA-256 failed");
        char hex[DIGEST_HEX_LENGTH];
        to_lower_hex(bytes, length, hex);
        const std::string& want = matched.mapped();
        if (want.size() != DIGEST_HEX_LENGTH || std::memcmp(want.data(), hex, DIGEST_HEX_LENGTH) != 0)
            return fail_entry(reason, "digest differs for entry", name,
                              std::string_view(hex, DIGEST_HEX_LENGTH));
    }
    if (!expected.empty())
        return fail_entry(reason, "listed file missing from package", expected.begin()->first);
    return {};
}

}  // namespace zorvan::update
