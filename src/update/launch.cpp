/*
 * Makes the two hand-overs that can end an attempt, starting the game or applying a package; both
 * return at once with either nothing or the callee's error text.
 */
#include "update/launch.hpp"

#include "platform/platform.hpp"

namespace zorvan::update {

std::expected<void, std::string> launch_game(const std::filesystem::path& game_folder) {
    platform::ProcessStart start;
    start.program = game_folder / GAME_EXE;
    start.working_directory = game_folder;
    auto started = platform::start_process(start);
    if (!started) return std::unexpected(started.error().message());
    return {};
}

std::expected<void, std::string> apply_update(framework::UpdateManager& manager, const ReleaseAsset& release) {
    framework::ApplyRequest request;
    request.silent = true;
    // The updater waits on this very process, so the launcher has to exit after success.
    request.wait_pid = platform::current_process_id();
    request.restart = true;
    return manager.apply(release, request);
}

}  // namespace zorvan::update
