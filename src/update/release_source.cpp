#include "update/release_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "framework/relay.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::update {

namespace {

using framework::DownloadFailure;

// One package transfer: the answer's body goes straight into the file and to `written`.
class PackageSink final : public ResponseSink {
public:
    PackageSink(const MessageSender& messages, std::filesystem::path path, std::uint64_t size,
                const framework::WrittenFn& written, std::chrono::seconds wait_limit)
        : messages_(messages),
          path_(std::move(path)),
          size_(size),
          written_(written),
          wait_limit_(wait_limit) {}

    // No limit on the whole transfer; only silence longer than the client's wait limit ends it.
    TransferLimits limits() const override { return TransferLimits{{}, wait_limit_, DOWNLOAD_BUFFER_SIZE}; }

    bool status(long code) override {
        status_ = code;
        return start();
    }

    // At most one buffer a piece, as the limits ask.
    bool body(std::string_view bytes) override {
        received_ += bytes.size();
        if (received_ > size_) {
            fail(DownloadFailure::Kind::general, {}, VERIFY);
            return false;
        }
        if (!writer_->push(bytes)) {
            fail(DownloadFailure::Kind::io, write_error_, INTERRUPTED);
            return false;
        }
        progress();
        return true;
    }

    // The status is known to be below 400 and the file created. False stops the transfer.
    bool start() {
        if (started_) return true;
        if (status_ >= 400 && status_ <= 599) {
            fail(DownloadFailure::Kind::general, {}, INTERRUPTED);
            return false;
        }
        // A new file, never one reached through a link left under the partial name.
        platform::remove_file(path_);  // a missing one is as good
        errno = 0;
        file_.reset(platform::open_file(path_, "wbx"));
        if (!file_) {
            fail(DownloadFailure::Kind::io, std::error_code(errno ? errno : EIO, std::generic_category()),
                 INTERRUPTED);
            return false;
        }
        // The writer hands over large pieces of its ring; a stdio buffer would only copy them once more.
        std::setvbuf(file_.get(), nullptr, _IONBF, 0);
        writer_.emplace([this](std::string_view bytes) { return write(bytes); });
        started_ = true;
        progress();
        return true;
    }

    bool started() const { return started_; }
    std::uint64_t received() const { return received_; }
    std::optional<DownloadFailure>& failure() { return failure_; }

    // Every byte on disk, or why not.
    std::error_code close() {
        if (writer_) {
            writer_->close();
            if (writer_->stopped()) return write_error_;
        }
        errno = 0;
        if (std::fclose(file_.release()) != 0)
            return std::error_code(errno ? errno : EIO, std::generic_category());
        return {};
    }

private:
    // On the writer's thread, in order: the receiving thread only copies into the ring, so the disk
    // and the hashing never hold up the transfer.
    bool write(std::string_view bytes) {
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
            write_error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            return false;
        }
        if (written_) written_(bytes);
        return true;
    }

    void fail(DownloadFailure::Kind kind, std::error_code error, Sentence text) {
        if (!failure_) failure_ = DownloadFailure{kind, error, std::string(text)};
    }

    void progress() const { messages_.send(WorkerMessage{WorkerMessage::Progress{received_, size_}}); }

    const MessageSender& messages_;
    std::filesystem::path path_;
    std::uint64_t size_;
    const framework::WrittenFn& written_;
    std::chrono::seconds wait_limit_;
    long status_ = 0;
    std::uint64_t received_ = 0;
    platform::CHandle<std::FILE, std::fclose> file_;
    std::error_code write_error_;  // the writer's; read once it stopped or ended
    bool started_ = false;
    std::optional<DownloadFailure> failure_;
    std::optional<framework::Relay> writer_;  // last: ends before the file closes
};

}  // namespace

ReleaseSource::ReleaseSource(MessageSender messages, ReleaseFeed assets, HttpClientHandle client)
    : messages_(std::move(messages)), assets_(std::move(assets)), client_(std::move(client)) {}

std::optional<framework::Feed> ReleaseSource::feed() {
    return assets_;
}

framework::DownloadResult ReleaseSource::download(const ReleaseAsset& asset,
                                                  const std::filesystem::path& local_path,
                                                  const framework::ProgressFn* progress) {
    return download(asset, local_path, progress, framework::WrittenFn{});
}

framework::DownloadResult ReleaseSource::download(const ReleaseAsset& asset,
                                                  const std::filesystem::path& local_path,
                                                  const framework::ProgressFn*,
                                                  const framework::WrittenFn& written) {
    PackageSink sink(messages_, local_path, asset.size, written, client_->wait_limit());
    const GetEnd end = client_->get(client_->updates_address() + asset.file_name, sink);

    if (sink.failure()) return std::unexpected(std::move(*sink.failure()));
    if (!end.completed) {
        // Before the answer: the request could not be made. After it: reading the body failed.
        if (!sink.started())
            return std::unexpected(
                DownloadFailure{DownloadFailure::Kind::general, {}, std::string(INTERRUPTED)});
        return std::unexpected(
            DownloadFailure{DownloadFailure::Kind::io, std::make_error_code(std::errc::io_error), end.error});
    }
    // An answer whose headers never reached the sink is judged by the status read last.
    if (!sink.status(end.status)) return std::unexpected(std::move(*sink.failure()));
    if (sink.received() != asset.size)
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::general, {}, std::string(INTERRUPTED)});
    if (const std::error_code closed = sink.close())
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::io, closed, std::string(INTERRUPTED)});
    messages_.send(WorkerMessage{WorkerMessage::Status{std::string(VERIFYING_UPDATE)}});
    return {};
}

}  // namespace zorvan::update
