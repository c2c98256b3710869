#include "startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "framework/startup_hook.hpp"
#include "update/manifest.hpp"
#include "update/sentences.hpp"

namespace zorvan::launcher {

using update::MessageReceiver;
using update::MessageSender;
using update::WorkerMessage;

namespace {

// Sending allocates; with no memory left there is nothing more to tell, and nothing may escape the thread.
void send_last(MessageSender& last, WorkerMessage message) noexcept {
    try {
        last.send(std::move(message));
    } catch (...) {
    }
}

void worker_body(MessageSender last, WorkerPipeline pipeline) {
    try {
        MessageSender clone = last;
        auto result = pipeline(std::move(clone));
        if (result)
            last.send(WorkerMessage{WorkerMessage::Close{}});
        else
            last.send(WorkerMessage{WorkerMessage::Failed{result.error().sentence}});
    } catch (const update::ReleaseKeyFault& fault) {
        // A build fault: the attempt ends without its last message.
        std::fprintf(stderr, "%s\n", fault.what());
    } catch (const std::exception& error) {
        // No memory, a path the OS cannot convert: the player still gets a sentence and "Try again".
        std::fprintf(stderr, "Update worker stopped: %s\n", error.what());
        send_last(last, WorkerMessage{WorkerMessage::Failed{update::EXTRACT}});
    } catch (...) {
        send_last(last, WorkerMessage{WorkerMessage::Failed{update::EXTRACT}});
    }
}

}  // namespace

MessageReceiver start_update_worker(WorkerPipeline pipeline) {
    auto [sender, receiver] = platform::make_channel<WorkerMessage>();
    std::thread(worker_body, std::move(sender), std::move(pipeline)).detach();
    return std::move(receiver);
}

int fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    return 1;
}

namespace {

int run_sequence(const std::vector<std::string>& arguments, const StartupOptions& options,
                 WindowStage window_stage) {
    framework::run_startup_hook(arguments, options.executable);

    MessageReceiver messages = start_update_worker(options.pipeline);

    std::optional<WorkerMessage> first_message;
    auto received = messages.recv_for(FIRST_MESSAGE_WAIT);
    if (auto* message = std::get_if<WorkerMessage>(&received)) first_message = std::move(*message);
    if (first_message && std::holds_alternative<WorkerMessage::Close>(first_message->value)) return 0;

    return window_stage(WindowStart{std::move(messages), std::move(first_message), &options});
}

}  // namespace

int run_launcher(const std::vector<std::string>& arguments, const StartupOptions& options,
                 WindowStage window_stage) {
    try {
        return run_sequence(arguments, options, window_stage);
    } catch (const std::exception& error) {
        // The worker thread could not be started, or the toolkit ran out of memory.
        return fail(error.what());
    }
}

}  // namespace zorvan::launcher
