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

// As a download runs them: receiver -> writer -> hasher, with the slow side changing. A wake that
// reaches the wrong waiter shows up here as a hang.
TEST(Relay, TwoInARowNeverLoseAWake) {
    const std::string sent = pattern(std::size_t{3} << 20);
    for (int round = 0; round < 40; ++round) {
        std::uint64_t total = 0;
        Relay last([&total](std::string_view bytes) {
            total += bytes.size();
            return true;
        });
        Relay first([&last](std::string_view bytes) { return last.push(bytes); });
        const std::size_t piece = round % 2 ? 16384 : 1000;
        for (std::size_t at = 0; at < sent.size(); at += piece)
            ASSERT_TRUE(first.push(std::string_view(sent).substr(at, piece)));
        first.close();
        last.close();
        ASSERT_EQ(total, sent.size()) << "round " << round;
    }
}

}  // namespace
}  // namespace zorvan::framework
