#include "update/release_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::update {

namespace {

using framework::DownloadFailure;

// State of one transfer, shared with curl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const MessageSender* messages = nullptr;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    platform::CHandle<std::FILE, std::fclose> file;
    const framework::WrittenFn* written = nullptr;
    bool started = false;  // status known to be below 400 and the file created
    std::optional<DownloadFailure> failure;

    void fail(DownloadFailure::Kind kind, std::error_code error, Sentence text) {
        if (!failure) failure = DownloadFailure{kind, error, std::string(text)};
    }

    void progress() const { messages->send(WorkerMessage{WorkerMessage::Progress{received, size}}); }

    // Called once the final answer's headers are complete. False stops the transfer.
    bool start() {
        if (started) return true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400 && status <= 599) {
            fail(DownloadFailure::Kind::general, {}, INTERRUPTED);
            return false;
        }
        // A new file, never one reached through a link left under the partial name.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        errno = 0;
        file.reset(platform::open_file(path, "wbx"));
        if (!file) {
            fail(DownloadFailure::Kind::io, std::error_code(errno ? errno : EIO, std::generic_category()),
                 INTERRUPTED);
            return false;
        }
        // The TLS layer hands over 16 KiB pieces; the file takes them in whole buffers.
        std::setvbuf(file.get(), nullptr, _IOFBF, DOWNLOAD_BUFFER_SIZE);
        started = true;
        progress();
        return true;
    }

    // One read of at most one buffer (curl's receive buffer is sized to it).
    bool take(const char* bytes, std::size_t count) {
        received += count;
        if (received > size) {
            fail(DownloadFailure::Kind::general, {}, VERIFY);
            return false;
        }
        errno = 0;
        if (std::fwrite(bytes, 1, count, file.get()) != count) {
            fail(DownloadFailure::Kind::io, std::error_code(errno ? errno : EIO, std::generic_category()),
                 INTERRUPTED);
            return false;
        }
        if (written && *written) (*written)(std::string_view(bytes, count));
        progress();
        return true;
    }
};

size_t on_header(char* bytes, size_t, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    bool blank = (count == 2 && bytes[0] == '\r' && bytes[1] == '\n') || (count == 1 && bytes[0] == '\n');
    if (!blank) return count;
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return count;  // an interim answer; the final one follows
    return transfer->start() ? count : 0;
}

size_t on_body(char* bytes, size_t, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->start()) return 0;
    for (std::size_t offset = 0; offset < count; offset += DOWNLOAD_BUFFER_SIZE) {
        std::size_t piece = std::min(DOWNLOAD_BUFFER_SIZE, count - offset);
        if (!transfer->take(bytes + offset, piece)) return 0;
    }
    return count;
}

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
    HttpClient& client = *client_;
    CURL* handle = client.handle();
    client.prepare(client.origin() + std::string(UPDATES_PATH) + asset.file_name);

    Transfer transfer;
    transfer.handle = handle;
    transfer.messages = &messages_;
    transfer.path = local_path;
    transfer.size = asset.size;
    transfer.written = &written;

    // No limit on the whole transfer; only silence longer than the client's wait limit ends it.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.wait_limit().count()));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER_SIZE));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    CURLcode code = curl_easy_perform(handle);
    client.release_callbacks();

    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (code != CURLE_OK) {
        // Before the answer: the request could not be made. After it: reading the body failed.
        if (!transfer.started)
            return std::unexpected(
                DownloadFailure{DownloadFailure::Kind::general, {}, std::string(INTERRUPTED)});
        return std::unexpected(DownloadFailure{
            DownloadFailure::Kind::io, std::make_error_code(std::errc::io_error), curl_easy_strerror(code)});
    }
    // An empty body never reaches the body callback.
    if (!transfer.start()) return std::unexpected(std::move(*transfer.failure));
    if (transfer.received != transfer.size)
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::general, {}, std::string(INTERRUPTED)});
    errno = 0;
    if (std::fclose(transfer.file.release()) != 0)
        return std::unexpected(DownloadFailure{DownloadFailure::Kind::io,
                                               std::error_code(errno ? errno : EIO, std::generic_category()),
                                               std::string(INTERRUPTED)});
    messages_.send(WorkerMessage{WorkerMessage::Status{std::string(VERIFYING_UPDATE)}});
    return {};
}

}  // namespace zorvan::update
