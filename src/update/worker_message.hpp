#pragma once
// The only things the update worker ever tells the window.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/channel.hpp"
#include "update/sentences.hpp"

namespace zorvan::update {

struct WorkerMessage {
    struct Status {
        std::string text;
    };
    struct Progress {
        std::uint64_t received = 0;
        std::uint64_t total = 0;
    };
    struct Failed {
        Sentence sentence;
    };
    struct Close {};

    std::variant<Status, Progress, Failed, Close> value;
};

using MessageSender = platform::Sender<WorkerMessage>;
using MessageReceiver = platform::Receiver<WorkerMessage>;

}  // namespace zorvan::update
