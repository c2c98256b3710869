/*
 * Checks that a package holds exactly the files on an expected list, each with the listed SHA-256.
 * Both public functions go through check(), which hands a DigestCheck to framework::read_package.
 * That visitor moves each entry's name from the expected list to a second one, then supplies a
 * DigestSink that hashes the entry's content. Names still on the first list after a successful
 * read are missing from the package.
 */
#include "update/game_files.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "framework/digest.hpp"
#include "framework/package.hpp"
#include "platform/platform.hpp"
#include "update/constants.hpp"

namespace zorvan::update {

namespace {

constexpr std::size_t DIGEST_HEX_LENGTH = 64;

// One entry's digest, computed as its content streams by, compared with the listed one at the end.
class DigestSink : public framework::ContentSink {
public:
    // Keeps a reference, so the listed digest must outlive the sink; here it lives in
    // DigestCheck's wanted_.
    explicit DigestSink(const std::string& want) : want_(want) {}
    bool ready() const { return digest_.ok(); }

    std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
        digest_.update(bytes);
        if (!digest_.ok()) return std::unexpected("SHA-256 failed");
        return {};
    }

    std::expected<void, std::string> finish() override {
        auto hex = digest_.finish_hex();
        if (!hex || hex->size() != DIGEST_HEX_LENGTH) return std::unexpected("SHA-256 failed");
        // Compared as text, so a listed digest has to use the same letter case as finish_hex().
        if (want_ != *hex) return std::unexpected("digest differs: " + *hex);
        return {};
    }

private:
    const std::string& want_;
    framework::Digest digest_;
};

// Each file entry is taken off the signed list by its exact name, in entry order; the contents are
// then hashed on all cores.
class DigestCheck : public framework::PackageVisitor {
public:
    explicit DigestCheck(ExpectedFiles expected) : expected_(std::move(expected)) {}

    // Tries a throwaway digest, so an unavailable SHA-256 is reported before the package is read.
    bool ready() const { return framework::Digest().ok(); }
    const ExpectedFiles& left() const { return expected_; }

    // Taking the name off the list is what catches duplicates: with "a" and "b" listed, a second
    // "a" is no longer found and fails, and a package with "a" alone leaves "b" for check() to
    // report.
    std::expected<void, std::string> file(const framework::PackageEntry& entry) override {
        auto listed = expected_.find(entry.name);
        if (listed == expected_.end()) return std::unexpected("not listed or listed twice");
        wanted_.insert(expected_.extract(listed));
        return {};
    }

    // Called on several threads at once; `wanted_` no longer changes by then.
    std::expected<std::unique_ptr<framework::ContentSink>, std::string> content(
        const framework::PackageEntry& entry) override {
        // at() throws for a name that file() has not accepted, so file() must have run for the
        // entry first.
        auto sink = std::make_unique<DigestSink>(wanted_.at(entry.name));
        if (!sink->ready()) return std::unexpected("SHA-256 is not available");
        return sink;
    }

private:
    ExpectedFiles expected_;
    ExpectedFiles wanted_;  // the names taken off the list, with their digests
};

// Upper bound on hashing threads: 8 usable cores give 8, 64 give 32.
constexpr unsigned MAX_THREADS = 32;

Result<void> check(const std::filesystem::path& package, ExpectedFiles expected,
                   std::optional<framework::SemVer> version) {
    DigestCheck digests(std::move(expected));
    if (!digests.ready()) return fail(VERIFY, "SHA-256 is not available");
    framework::PackageOptions options;
    options.app_id = std::string(APP_ID);
    options.version = std::move(version);
    options.threads = std::min(platform::usable_cores(), MAX_THREADS);
    auto record = framework::read_package(package, options, digests);
    if (!record) {
        // A package that cannot be opened gets a different player sentence from one whose content
        // is wrong.
        const bool unopenable = record.error().kind == framework::PackageFailure::Kind::cannot_open;
        return fail(unopenable ? EXTRACT : VERIFY, std::move(record.error().reason));
    }
    // Meaningful only after a complete read, since a read that stopped early would leave unvisited
    // names here too. The message names just one of them.
    if (!digests.left().empty())
        return fail(VERIFY, "listed file missing from package \"" + digests.left().begin()->first + "\"");
    return {};
}

}  // namespace

// Leaves options.version empty, so no particular version is asked for.
Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected) {
    return check(package, std::move(expected), std::nullopt);
}

Result<void> verify_game_files(const std::filesystem::path& package, ExpectedFiles expected,
                               const framework::SemVer& version) {
    return check(package, std::move(expected), version);
}

}  // namespace zorvan::update
