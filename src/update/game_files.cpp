#include "update/game_files.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

constexpr std::size_t MAX_THREADS = 32;

struct Work {
    zip_uint64_t index;
    zip_uint64_t size;
    std::string name;
    std::string want;
    std::string failure;  // written only by the thread that checks this entry
};

std::unique_ptr<zip_t, ArchiveCloser> open_archive(const std::filesystem::path& package, int flags) {
    std::FILE* file = platform::open_file(package, "rb");
    if (!file) return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        zip_error_fini(&error);
        return nullptr;
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | flags, &error));
    if (!archive) zip_source_free(source);  // also closes the file
    zip_error_fini(&error);
    return archive;
}

// Reads one entry to its end (libzip checks the CRC-32 there) and compares its digest. False with
// `work.failure` empty: it stopped because an earlier entry already failed.
bool check_entry(zip_t* archive, Work& work, const EVP_MD* sha256, EVP_MD_CTX* digest, unsigned char* block,
                 const std::atomic<std::size_t>& first_failed, std::size_t position) {
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, work.index, 0));
    if (!entry) {
        fail_entry(&work.failure, "cannot open entry", work.name, zip_strerror(archive));
        return false;
    }
    if (EVP_DigestInit_ex(digest, sha256, nullptr) != 1) {
        fail(VERIFY, &work.failure, "SHA-256 is not available");
        return false;
    }
    for (;;) {
        if (first_failed.load(std::memory_order_relaxed) < position) return false;
        zip_int64_t got = zip_fread(entry.get(), block, READ_BLOCK);
        if (got < 0) {
            fail_entry(&work.failure, "cannot read entry", work.name, zip_file_strerror(entry.get()));
            return false;
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(digest, block, static_cast<std::size_t>(got)) != 1) {
            fail(VERIFY, &work.failure, "SHA-256 failed");
            return false;
        }
    }
    if (zip_fclose(entry.release()) != 0) {
        fail_entry(&work.failure, "cannot finish reading entry", work.name);
        return false;
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, bytes, &length) != 1 || length * 2 != DIGEST_HEX_LENGTH) {
        fail(VERIFY, &work.failure, "SHA-256 failed");
        return false;
    }
    char hex[DIGEST_HEX_LENGTH];
    to_lower_hex(bytes, length, hex);
    if (work.want.size() != DIGEST_HEX_LENGTH || std::memcmp(work.want.data(), hex, DIGEST_HEX_LENGTH) != 0) {
        fail_entry(&work.failure, "digest differs for entry", work.name,
                   std::string_view(hex, DIGEST_HEX_LENGTH));
        return false;
    }
    return true;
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

    // First pass, in entry order: everything but the contents. It ends at the first entry that fails.
    std::vector<Work> work;
    std::optional<std::string> structural;  // the reason of that entry, if any
    std::string name;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return fail(VERIFY, reason, "cannot count archive entries");
    for (zip_int64_t index = 0; index < count && !structural; ++index) {
        const auto i = static_cast<zip_uint64_t>(index);
        auto failed = [&](std::string_view cause, std::string_view detail = {}) {
            std::string text;
            fail_entry(&text, cause, name, detail);
            structural = std::move(text);
        };
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_STRICT, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME)) {
            std::string text;
            fail(VERIFY, &text, "damaged central directory entry", zip_strerror(archive.get()));
            structural = std::move(text);
            break;
        }
        name.assign(stat.name);

        // libzip itself reads bzip2, lzma and others; the package format allows only these two.
        if (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || stat.encryption_method != ZIP_EM_NONE) {
            failed("encrypted entry");
            break;
        }
        if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
            (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)) {
            failed("unsupported compression method in entry");
            break;
        }
        // libzip 1.7 stores a NUL inside a name as a space, so the NUL rule can only see what it returns.
        if (!framework::entry_name_is_safe(name)) {
            failed("unsafe entry name");
            break;
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0) {
            failed("cannot read attributes of entry", zip_strerror(archive.get()));
            break;
        }
        if (framework::entry_is_link(attributes)) {
            failed("symbolic link entry");
            break;
        }
        if (framework::entry_is_directory(name)) continue;

        auto listed = expected.find(name);
        if (listed == expected.end()) {
            failed("entry not listed or listed twice");
            break;
        }
        auto matched = expected.extract(listed);
        work.push_back(Work{i,
                            (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0,
                            std::move(name),
                            std::move(matched.mapped()),
                            {}});
    }

    // Second pass: the contents, over all cores, one archive handle per thread. The first failure in
    // entry order decides; an entry after a known failure is not read at all.
    std::vector<std::size_t> order(work.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // The largest first, so one big asset does not start last and run alone.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return work[a].size > work[b].size; });
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{work.size()};
    auto worker = [&] {
        std::unique_ptr<zip_t, ArchiveCloser> own = open_archive(package, 0);
        std::unique_ptr<EVP_MD, DigestTypeCloser> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        std::unique_ptr<EVP_MD_CTX, DigestCloser> digest(EVP_MD_CTX_new());
        auto block = std::make_unique_for_overwrite<unsigned char[]>(READ_BLOCK);
        for (std::size_t taken; (taken = next.fetch_add(1)) < order.size();) {
            const std::size_t k = order[taken];
            if (k > first_failed.load()) continue;
            const bool ok =
                own && sha256 && digest &&
                check_entry(own.get(), work[k], sha256.get(), digest.get(), block.get(), first_failed, k);
            if (!ok) {
                if (!own || !sha256 || !digest) fail(VERIFY, &work[k].failure, "cannot start a check");
                if (work[k].failure.empty()) continue;  // stopped for an earlier failure
                for (std::size_t seen = first_failed.load();
                     k < seen && !first_failed.compare_exchange_weak(seen, k);) {
                }
            }
        }
    };
    const std::size_t threads = std::clamp<std::size_t>(
        std::thread::hardware_concurrency(), 1, std::max<std::size_t>(1, std::min(work.size(), MAX_THREADS)));
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
        worker();
    }
    if (const std::size_t k = first_failed.load(); k < work.size()) {
        if (reason) *reason = std::move(work[k].failure);
        return std::unexpected(VERIFY);
    }
    if (structural) {
        if (reason) *reason = std::move(*structural);
        return std::unexpected(VERIFY);
    }
    if (!expected.empty())
        return fail_entry(reason, "listed file missing from package", expected.begin()->first);
    return {};
}

}  // namespace zorvan::update
