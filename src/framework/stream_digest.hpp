#pragma once
// The SHA-256 of a package as it streams to disk. Fed by the thread that receives the download.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "framework/digest.hpp"

namespace zorvan::framework {

// SHA-256 of a download on a thread of its own: the receiving thread only copies each piece into a
// ring, so hashing never slows the transfer. One producer, one consumer, no lock.
class StreamDigest {
public:
    StreamDigest() : ring_(new char[RING]) {
        if (digest_.ok()) hasher_ = std::jthread([this] { run(); });
    }
    ~StreamDigest() { close(); }
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    void update(std::string_view bytes) {
        if (!hasher_.joinable()) return;
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        while (!bytes.empty()) {
            std::uint64_t tail = tail_.load(std::memory_order_acquire);
            while (head - tail == RING) {
                tail_.wait(tail, std::memory_order_acquire);
                tail = tail_.load(std::memory_order_acquire);
            }
            const std::size_t at = static_cast<std::size_t>(head % RING);
            const std::size_t n =
                std::min({bytes.size(), static_cast<std::size_t>(RING - (head - tail)), RING - at});
            std::memcpy(ring_.get() + at, bytes.data(), n);
            bytes.remove_prefix(n);
            head += n;
            head_.store(head, std::memory_order_release);
            // Waking the hashing thread for every small piece would cost more than hashing it.
            if (head - woken_ >= WAKE_STEP) {
                woken_ = head;
                head_.notify_one();
            }
        }
    }
    // Bytes seen; never a size a file can have when hashing failed.
    std::uint64_t hashed() {
        close();
        return digest_.ok() ? tail_.load() : UINT64_MAX;
    }
    std::expected<std::string, std::error_code> finish() {
        close();
        auto text = digest_.finish_hex();
        if (!text) return std::unexpected(std::make_error_code(std::errc::io_error));
        return *text;
    }

private:
    static constexpr std::size_t RING = std::size_t{1} << 20;
    static constexpr std::uint64_t WAKE_STEP = RING / 4;
    static constexpr std::uint64_t CLOSED = std::uint64_t{1} << 63;

    void close() {
        if (!hasher_.joinable()) return;
        head_.fetch_or(CLOSED, std::memory_order_release);
        head_.notify_one();
        hasher_.join();
    }
    void run() {
        std::uint64_t tail = 0;
        for (;;) {
            const std::uint64_t mark = head_.load(std::memory_order_acquire);
            const std::uint64_t head = mark & ~CLOSED;
            if (head == tail) {
                if (mark & CLOSED) return;
                head_.wait(mark, std::memory_order_acquire);
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(tail % RING);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, RING - at));
            digest_.update(std::string_view(ring_.get() + at, n));
            tail += n;
            tail_.store(tail, std::memory_order_release);
            tail_.notify_one();
        }
    }

    Digest digest_;  // the hashing thread's while it runs
    std::unique_ptr<char[]> ring_;
    std::atomic<std::uint64_t> head_{0};  // bytes copied in, with CLOSED once the download ended
    std::atomic<std::uint64_t> tail_{0};  // bytes hashed
    std::uint64_t woken_ = 0;             // the receiving thread's: where it last woke the hasher
    std::jthread hasher_;
};

}  // namespace zorvan::framework
