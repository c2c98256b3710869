#include "update/game_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "framework/package.hpp"
#include "update/constants.hpp"

namespace zorvan::update {

namespace {

constexpr std::size_t DIGEST_HEX_LENGTH = 64;

struct DigestCloser {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DigestTypeCloser {
    void operator()(EVP_MD* type) const { EVP_MD_free(type); }
};

void to_lower_hex(const unsigned char* bytes, std::size_t count, char* out) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
}

// One entry's digest, computed as its content streams by, compared with the listed one at the end.
class DigestSink : public framework::ContentSink {
public:
    DigestSink(const EVP_MD* sha256, const std::string& want) : want_(want) {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), sha256, nullptr) != 1) digest_.reset();
    }
    bool ready() const { return digest_ != nullptr; }

    std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
        if (EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()) != 1)
            return std::unexpected("SHA-256 failed");
        return {};
    }

    std::expected<void, std::string> finish() override {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest_.get(), bytes, &length) != 1 || length * 2 != DIGEST_HEX_LENGTH)
            return std::unexpected("SHA-256 failed");
        char hex[DIGEST_HEX_LENGTH];
        to_lower_hex(bytes, length, hex);
        if (want_.size() != DIGEST_HEX_LENGTH || std::memcmp(want_.data(), hex, DIGEST_HEX_LENGTH) != 0)
            return std::unexpected("digest differs: " + std::string(hex, DIGEST_HEX_LENGTH));
        return {};
    }

private:
    const std::string& want_;
    std::unique_ptr<EVP_MD_CTX, DigestCloser> digest_{EVP_MD_CTX_new()};
};

// Each file entry is taken off the signed list by its exact name, in entry order; the contents are
// then hashed on all cores.
class DigestCheck : public framework::PackageVisitor {
public:
    explicit DigestCheck(ExpectedFiles expected) : expected_(std::move(expected)) {}

    bool ready() const { return sha256_ != nullptr; }
    const ExpectedFiles& left() const { return expected_; }

    std::expected<void, std::string> file(const framework::PackageEntry& entry) override {
        auto listed = expected_.find(entry.name);
        if (listed == expected_.end()) return std::unexpected("not listed or listed twice");
        wanted_.insert(expected_.extract(listed));
        return {};
    }

    // Called on several threads at once; `wanted_` no longer changes by then.
    std::expected<std::unique_ptr<framework::ContentSink>, std::string> content(
        const framework::PackageEntry& entry) override {
        auto sink = std::make_unique<DigestSink>(sha256_.get(), wanted_.at(entry.name));
        if (!sink->ready()) return std::unexpected("SHA-256 is not available");
        return sink;
    }

private:
    ExpectedFiles expected_;
    ExpectedFiles wanted_;  // the names taken off the list, with their digests
    std::unique_ptr<EVP_MD, DigestTypeCloser> sha256_{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
};

constexpr unsigned MAX_THREADS = 32;

Result<void> check(const std::filesystem::path& package, ExpectedFiles expected,
                   std::optional<framework::SemVer> version) {
    DigestCheck digests(std::move(expected));
    if (!digests.ready()) return fail(VERIFY, "SHA-256 is not available");
    framework::PackageOptions options;
    options.app_id = std::string(APP_ID);
    options.version = std::move(version);
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
    auto record = framework::read_package(package, options, digests);
    if (!record) {
        const bool unopenable = record.error().kind == framework::PackageFailure::Kind::cannot_open;
        return fail(unopenable ? EXTRACT : VERIFY, std::move(record.error().reason));
    }
    if (!digests.left().empty())
        return fail(VERIFY, "listed file missing from package \"" + digests.left().begin()->first + "\"");
    return {};
}

}  // namespace

Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected) {
    return check(package, std::move(expected), std::nullopt);
}

Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                               const framework::SemVer& version) {
    return check(package, std::move(expected), version);
}

}  // namespace zorvan::update
