#pragma once
// The launcher's update source for the framework: the verified feed and the package download.
// Called by the framework synchronously on the update worker thread.
#include <cstddef>
#include <filesystem>
#include <optional>

#include "framework/source.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/worker_message.hpp"

namespace zorvan::update {

inline constexpr std::size_t DOWNLOAD_BUFFER_SIZE = 131072;

class ReleaseSource final : public framework::UpdateSource {
public:
    ReleaseSource(MessageSender messages, ReleaseFeed assets, HttpClientHandle client);

    // A copy of the verified list; never touches the network.
    std::optional<framework::Feed> feed() override;

    // Streams the client's release folder + FileName into `local_path`, held to the asset's Size.
    // The file is created only once the answer's status is known to be below 400. The framework's
    // own progress callback is ignored: progress goes to the window as worker messages.
    framework::DownloadResult download(const ReleaseAsset& asset, const std::filesystem::path& local_path,
                                       const framework::ProgressFn* progress) override;
    // Each piece goes to `written` right after it reached the file.
    framework::DownloadResult download(const ReleaseAsset& asset, const std::filesystem::path& local_path,
                                       const framework::ProgressFn* progress,
                                       const framework::WrittenFn& written) override;

private:
    MessageSender messages_;
    ReleaseFeed assets_;
    HttpClientHandle client_;
};

}  // namespace zorvan::update
