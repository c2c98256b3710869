#pragma once
// Update sources: where the manager gets its feed and its packages from.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvan::framework {

// One entry of an update feed: eight text fields, then the size.
struct Asset {
    std::string package_id;
    std::string version;
    std::string type;
    std::string file_name;
    std::string sha1;
    std::string sha256;
    std::string notes_markdown;
    std::string notes_html;
    std::uint64_t size = 0;
};

using Feed = std::vector<Asset>;

// Optional progress callback of the framework's own: percentage 0..100.
using ProgressFn = std::function<void(int)>;

// Every byte written to the local file, in order, as it is written: the framework hashes the package
// while it streams instead of reading it back.
using WrittenFn = std::function<void(std::string_view)>;

struct DownloadFailure {
    enum class Kind { io, general };
    Kind kind = Kind::general;
    std::error_code os_error;  // for io
    std::string text;          // for general
};

using DownloadResult = std::expected<void, DownloadFailure>;

class UpdateSource {
public:
    virtual ~UpdateSource() = default;
    // nullopt: the source cannot give a feed.
    virtual std::optional<Feed> feed() = 0;
    virtual DownloadResult download(const Asset& asset, const std::filesystem::path& local_path,
                                    const ProgressFn* progress) = 0;
    // The same, handing each written piece to `written`. A source that cannot never calls it, and the
    // framework then reads the finished file to hash it.
    virtual DownloadResult download(const Asset& asset, const std::filesystem::path& local_path,
                                    const ProgressFn* progress, const WrittenFn& written) {
        (void)written;
        return download(asset, local_path, progress);
    }
};

// Gives no feed and cannot download.
class EmptySource final : public UpdateSource {
public:
    std::optional<Feed> feed() override { return std::nullopt; }
    DownloadResult download(const Asset&, const std::filesystem::path&, const ProgressFn*) override {
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::general, {}, "no update source"});
    }
};

}  // namespace zorvan::framework
