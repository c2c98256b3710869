#pragma once
// Digests through OpenSSL's EVP interface: the program's one way to SHA-256 (and the feed's SHA-1).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace zorvan::framework {

enum class DigestKind { sha256, sha1 };

// Fed piece by piece; a step OpenSSL refuses makes finish() give nothing. One thread at a time.
class Digest {
public:
    explicit Digest(DigestKind kind = DigestKind::sha256);

    void update(std::span<const unsigned char> bytes);
    void update(std::string_view bytes);
    // The digest's bytes (32 for SHA-256, 20 for SHA-1); the digest ends here.
    std::optional<std::vector<unsigned char>> finish();
    // The same as lowercase hex.
    std::optional<std::string> finish_hex();
    // No step has failed so far.
    bool ok() const { return ok_; }

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
    bool ok_ = false;
};

// Lowercase hex SHA-256 of a file's bytes.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& file);

}  // namespace zorvan::framework
