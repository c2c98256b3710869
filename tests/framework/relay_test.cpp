#include "framework/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace zorvan::framework {
namespace {

// Several times the ring, in uneven pieces, so every wrap and a full ring are crossed.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

TEST(Relay, HandsOverEveryByteInOrder) {
    const std::string sent = pattern((std::size_t{5} << 20) + 333);
    std::string received;
    Relay relay([&received](std::string_view bytes) {
        received.append(bytes);
        return true;
    });
    std::size_t at = 0;
    for (std::size_t piece = 1; at < sent.size(); piece = piece * 3 % 70001 + 1) {
        const std::size_t n = std::min(piece, sent.size() - at);
        ASSERT_TRUE(relay.push(std::string_view(sent).substr(at, n)));
        at += n;
    }
    relay.close();
    EXPECT_EQ(relay.consumed(), sent.size());
    EXPECT_FALSE(relay.stopped());
    EXPECT_TRUE(received == sent);
}

TEST(Relay, AConsumerThatStopsNeverLeavesTheProducerWaiting) {
    const std::string sent = pattern(std::size_t{8} << 20);
    std::atomic<std::uint64_t> taken{0};
    Relay relay([&taken](std::string_view bytes) {
        if (taken + bytes.size() > (std::size_t{1} << 20)) return false;  // the disk filled up
        taken += bytes.size();
        return true;
    });
    bool refused = false;
    for (std::size_t at = 0; at < sent.size() && !refused; at += 65536)
        refused = !relay.push(std::string_view(sent).substr(at, 65536));
    relay.close();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(relay.stopped());
    EXPECT_EQ(relay.consumed(), taken.load());
}

}  // namespace
}  // namespace zorvan::framework
