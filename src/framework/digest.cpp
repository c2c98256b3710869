/*
 * Runs bytes through an OpenSSL context that carries the digest from construction, over any number
 * of updates, to one finish. The flag ok_ joins the steps: a step calls OpenSSL only if the
 * earlier ones succeeded, so a caller may feed everything and look at the result once. The file
 * hash reads in blocks through the same object and reports a refused digest as an I/O error.
 */
#include "framework/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>

#include "framework/hex.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

constexpr std::size_t FILE_BLOCK = std::size_t{1} << 20;

// Fetched once: an implicit fetch on every start would cost more than hashing a small entry.
const EVP_MD* algorithm(DigestKind kind) {
    // A failed fetch leaves null for the rest of the process; the constructor turns that into a
    // digest whose ok_ is false.
    static EVP_MD* const SHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const SHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return kind == DigestKind::sha1 ? SHA1 : SHA256;
}

}  // namespace

Digest::Digest(DigestKind kind) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    const EVP_MD* type = algorithm(kind);
    ok_ = context_ && type && EVP_DigestInit_ex(context_.get(), type, nullptr) == 1;
}

void Digest::update(std::span<const unsigned char> bytes) {
    // The flag is tested first, so a null context is not handed to OpenSSL.
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

void Digest::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> Digest::finish() {
    std::vector<unsigned char> bytes(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(context_.get(), bytes.data(), &length) == 1;
    if (!ok_) return std::nullopt;
    // A finalised context takes no more data: a second finish() gives nothing and later updates
    // are skipped.
    ok_ = false;
    bytes.resize(length);
    return bytes;
}

std::optional<std::string> Digest::finish_hex() {
    auto bytes = finish();
    if (!bytes) return std::nullopt;
    return to_hex(*bytes);
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& file) {
    platform::CHandle<std::FILE, std::fclose> stream(platform::open_file(file, "rb"));
    if (!stream) return std::unexpected(std::error_code(errno, std::generic_category()));
    Digest digest;
    std::vector<unsigned char> block(FILE_BLOCK);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), stream.get());
        digest.update(std::span(block.data(), got));
        // A short read is either the end or an error, and ferror tells which. A file of exactly
        // FILE_BLOCK bytes needs a second read, of 0 bytes, to leave the loop.
        if (got < block.size()) {
            if (std::ferror(stream.get())) {
                // An error code of 0 would read as success, so EIO stands in when errno was not
                // set.
                const int error = errno != 0 ? errno : EIO;
                return std::unexpected(std::error_code(error, std::generic_category()));
            }
            break;
        }
    }
    auto text = digest.finish_hex();
    if (!text) return std::unexpected(std::make_error_code(std::errc::io_error));
    return *text;
}

}  // namespace zorvan::framework
