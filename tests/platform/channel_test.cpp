// The channel between the update worker and the window, on its own: no GUI, no update pipeline.
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zorvan::platform {
namespace {

using namespace std::chrono_literals;

struct Message {
    std::uint64_t number = 0;
};

TEST(Channel, KeepsOrderAcrossThreadsAndClosesWhenEverySenderIsGone) {
    auto [sender, receiver] = make_channel<Message>();
    // The thread takes over the sender and copies it inside, so both are gone once it ends and the
    // channel can close.
    std::thread producer([s = std::move(sender)] {
        Sender<Message> clone = s;
        // Odd numbers go through one sender and even ones through its copy, but from a single
        // thread, so the expected order is exactly 0 to 999.
        for (std::uint64_t i = 0; i < 1000; ++i) (i % 2 ? s : clone).send(Message{i});
    });
    std::vector<std::uint64_t> seen;
    for (;;) {
        // The limit keeps a channel that never closes from hanging the test: the receive gives
        // empty, the check below fails and the loop ends.
        auto got = receiver.recv_for(5s);
        if (auto* status = std::get_if<RecvStatus>(&got)) {
            EXPECT_EQ(*status, RecvStatus::closed);
            break;
        }
        seen.push_back(std::get<Message>(got).number);
    }
    producer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (std::uint64_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

TEST(Channel, SendFailsOnceTheReceiverIsDropped) {
    auto [sender, receiver] = make_channel<Message>();
    EXPECT_TRUE(sender.send(Message{}));
    { Receiver<Message> gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(Message{}));
}

TEST(Channel, TimedReceiveReturnsEmptyAtItsDeadlineAndTryRecvDoesNotWait) {
    auto [sender, receiver] = make_channel<Message>();
    auto got = receiver.recv_for(100ms);
    // Must stop the test here on a message, since std::get would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<RecvStatus>(got));
    EXPECT_EQ(std::get<RecvStatus>(got), RecvStatus::empty);
    auto polled = receiver.try_recv();
    EXPECT_EQ(std::get<RecvStatus>(polled), RecvStatus::empty);
}

}  // namespace
}  // namespace zorvan::platform
