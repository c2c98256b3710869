/*
 * Unpacks a package into a new staging folder and makes the result durable. extract_package
 * creates the folder and lets the framework's reader drive a StagingWriter, which makes folders
 * and hands out one FileWriter per file. Each FileWriter syncs its own file in finish(); the
 * folders are collected on the way and synced once the reader is done. Errors travel back through
 * the reader as plain text, so the StagingWriter remembers separately whether one of them meant a
 * full volume.
 */
#include "updater/extract.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "framework/replacement.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

// A file above the size limit of the file system or process counts as lack of space too.
bool is_out_of_space(std::error_code error) {
    return error == std::errc::no_space_on_device || error == std::errc::file_too_large;
}

// Writes each entry below the staging folder as the reader hands it over, one at a time.
class StagingWriter : public framework::PackageVisitor {
public:
    StagingWriter(const std::filesystem::path& staging, const ExtractOptions& options)
        : staging_(staging), options_(options) {}

    // Every entry comes here before any content is written: a root too deep for one fails first.
    std::expected<void, std::string> directory(const framework::PackageEntry& entry) override {
        if (auto room = framework::check_entry_room(staging_.parent_path(), entry.destination); !room)
            return room;
        return make_folders(staging_ / entry.destination);
    }

    // Only checks; the file itself is created later, in content().
    std::expected<void, std::string> file(const framework::PackageEntry& entry) override {
        return framework::check_entry_room(staging_.parent_path(), entry.destination);
    }

    std::expected<std::unique_ptr<framework::ContentSink>, std::string> content(
        const framework::PackageEntry& entry) override;

    const std::set<std::filesystem::path>& folders() const { return folders_; }
    bool out_of_space() const { return out_of_space_; }

    // Besides building the message, this records a full volume. The flag is never cleared, so it
    // survives until extract_package reads it after the reader has returned. The result converts
    // to any std::expected whose error is a string, which lets functions with different value
    // types return it directly.
    std::unexpected<std::string> failed(std::string_view what, std::error_code error) {
        out_of_space_ = out_of_space_ || is_out_of_space(error);
        return std::unexpected(std::string(what) + ": " + error.message());
    }
    std::unexpected<std::string> failed(std::string_view what, int error) {
        return failed(what, std::error_code(error, std::generic_category()));
    }
    void checkpoint(std::string_view name) const {
        if (options_.checkpoint) options_.checkpoint(name);
    }

private:
    // Remembers the folder and its parents up to, but not including, staging. The walk stops at
    // the first folder already in the set, since that one's parents were added with it: after
    // staging/a/b has added a/b and a, staging/a/c adds only a/c. The folder must lie in staging
    // or be staging itself, or the walk would not meet its end there.
    std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
        if (std::error_code error = platform::create_folders(folder)) return failed("cannot create the folder", error);
        for (std::filesystem::path up = folder; up != staging_ && folders_.insert(up).second;
             up = up.parent_path()) {
        }
        return {};
    }

    std::filesystem::path staging_;
    // A reference, so the options must outlive the writer; extract_package keeps both for the
    // length of its call.
    const ExtractOptions& options_;
    std::set<std::filesystem::path> folders_;  // every folder below staging, synced at the end
    bool out_of_space_ = false;
};

// Receives the content of one file. It reports errors through the StagingWriter it refers to and
// so must not outlive it.
class FileWriter : public framework::ContentSink {
public:
    FileWriter(StagingWriter& writer, std::filesystem::path path, std::uint32_t mode, std::FILE* out)
        : writer_(writer), path_(std::move(path)), mode_(mode), out_(out) {}

    std::expected<void, std::string> data(std::span<const unsigned char> bytes) override {
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size())
            return writer_.failed("cannot write", errno);
        return {};
    }

    // The mode is set while the file is open, so the one flush through our own handle (never a
    // reopen for writing, which a scanner holding the new file refuses) makes both durable.
    std::expected<void, std::string> finish() override {
        writer_.checkpoint("extract-written");
        // Mode 0, an entry without permissions, becomes 0644. Otherwise owner read and write are
        // added: 0444 becomes 0644 and 0555 becomes 0755.
        const auto permissions = static_cast<std::filesystem::perms>(mode_ == 0 ? 0644 : mode_ | 0600);
        if (std::error_code mode_error = platform::set_file_mode(out_.get(), permissions))
            return std::unexpected("cannot set the mode: " + mode_error.message());
        if (std::error_code synced = platform::sync_file(out_.get()))
            return writer_.failed("cannot sync", synced);
        // release() gives up ownership first, so the handle does not close the file a second time.
        // The result of fclose counts, because it can still report a failed write.
        if (std::fclose(out_.release()) != 0) return writer_.failed("cannot write", errno);
        writer_.checkpoint("extract-synced");
        return {};
    }

private:
    StagingWriter& writer_;
    std::filesystem::path path_;
    std::uint32_t mode_;
    platform::CHandle<std::FILE, std::fclose> out_;
};

std::expected<std::unique_ptr<framework::ContentSink>, std::string> StagingWriter::content(
    const framework::PackageEntry& entry) {
    checkpoint("extract-begin");
    const std::filesystem::path path = staging_ / entry.destination;
    // The parents are made here as well, so a file does not depend on a directory entry for its
    // folder.
    if (auto made = make_folders(path.parent_path()); !made) return std::unexpected(made.error());
    // "x": the file must be new; the reader already refuses two entries for one path.
    std::FILE* out = platform::open_file(path, "wbx");
    if (!out) return failed("cannot create", errno);
    return std::make_unique<FileWriter>(*this, path, entry.mode, out);
}

}  // namespace

std::expected<framework::InstallationRecord, ExtractFailure> extract_package(
    const std::filesystem::path& package, const std::filesystem::path& staging,
    const ExtractOptions& options) {
    // A new folder: the root's lock keeps other updaters from making one meanwhile.
    const bool exists = platform::entry_kind(staging) != platform::EntryKind::missing;
    // When something is already there, `created` stays empty; that is how the message below tells
    // "it exists already" from a system error.
    const std::error_code created = exists ? std::error_code{} : platform::create_folders(staging);
    if (exists || created) {
        return std::unexpected(
            ExtractFailure{"cannot create the staging folder " + platform::to_utf8(staging) + ": " +
                               (created ? created.message() : std::string("it exists already")),
                           is_out_of_space(created)});
    }
    StagingWriter writer(staging, options);
    auto record = framework::read_package(package, options.package, writer);
    // The reader's error brings only the reason; whether space ran out is known to the writer
    // alone.
    if (!record) return std::unexpected(ExtractFailure{record.error().reason, writer.out_of_space()});
    for (const auto& folder : writer.folders()) {
        if (std::error_code synced = platform::sync_path(folder))
            return std::unexpected(
                ExtractFailure{"cannot sync " + platform::to_utf8(folder) + ": " + synced.message()});
    }
    // The writer's set leaves staging itself out, so its own entries are synced here.
    if (std::error_code synced = platform::sync_path(staging))
        return std::unexpected(
            ExtractFailure{"cannot sync " + platform::to_utf8(staging) + ": " + synced.message()});
    return std::move(*record);
}

}  // namespace zorvan::updater
