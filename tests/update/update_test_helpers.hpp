/*
 * Two independent helpers let a test set up a launcher context against a test installation and
 * check what an update worker reported as plain strings. One fills a context from an installation
 * and an origin; the other empties a receiver into a vector that keeps the order of receipt.
 */
#pragma once
// Helpers shared by the update tests: contexts for test installations and worker messages as text.
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"
#include "update/context.hpp"
#include "update/worker_message.hpp"

namespace zorvan::update::testing {

inline LauncherContext context_for(const test::TestInstallation& installation, const std::string& origin) {
    LauncherContext context;
    context.api_origin = origin;
    // The hex digits are followed by a newline, so code that takes the key from this context has
    // to cope with it.
    context.release_key = test::release_public_key_hex() + "\n";
    context.ca_bundle = test::fixtures_dir() / "ca.pem";
    context.executable_path = installation.launcher;
    return context;
}

// "status:<text>", "progress:<received>/<total>", "failed:<sentence>", "close".
inline std::vector<std::string> drain(MessageReceiver& receiver) {
    std::vector<std::string> out;
    while (true) {
        auto next = receiver.try_recv();
        auto* message = std::get_if<WorkerMessage>(&next);
        // Anything but a message ends the loop, and the result does not say why receiving stopped.
        if (!message) break;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, WorkerMessage::Status>) {
                    out.push_back("status:" + value.text);
                } else if constexpr (std::is_same_v<T, WorkerMessage::Progress>) {
                    out.push_back("progress:" + std::to_string(value.received) + "/" + std::to_string(value.total));
                } else if constexpr (std::is_same_v<T, WorkerMessage::Failed>) {
                    out.push_back("failed:" + std::string(value.sentence));
                } else {
                    // This branch takes every remaining kind, so a kind added to the variant reads
                    // as "close" until it gets a branch of its own.
                    out.push_back("close");
                }
            },
            message->value);
    }
    return out;
}

}  // namespace zorvan::update::testing
