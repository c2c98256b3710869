#pragma once
// Bytes handed in order from one thread to a consumer on a thread of its own, through a ring: the
// producing thread only copies, so slow work (hashing, writing to disk) never holds up a transfer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace zorvan::framework {

class Relay {
public:
    // Called on the relay's thread with every byte, in order, in contiguous pieces. False stops it:
    // later bytes are dropped and push() says so.
    using Consumer = std::function<bool(std::string_view)>;

    explicit Relay(Consumer consume) : consume_(std::move(consume)), ring_(new char[RING]) {
        worker_ = std::jthread([this] { run(); });
    }
    ~Relay() { close(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // False once the consumer has stopped.
    bool push(std::string_view bytes) {
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        while (!bytes.empty()) {
            if (stopped_.load(std::memory_order_acquire)) return false;
            std::uint64_t tail = tail_.load(std::memory_order_acquire);
            if (head - tail == RING) {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] {
                    tail = tail_.load(std::memory_order_acquire);
                    return head - tail < RING;
                });
            }
            const std::size_t at = static_cast<std::size_t>(head % RING);
            const std::size_t n =
                std::min({bytes.size(), static_cast<std::size_t>(RING - (head - tail)), RING - at});
            std::memcpy(ring_.get() + at, bytes.data(), n);
            bytes.remove_prefix(n);
            head += n;
            head_.store(head, std::memory_order_release);
            // Waking the consumer for every small piece would cost more than its work on it.
            if (head - woken_ >= WAKE_STEP) {
                woken_ = head;
                wake(bytes_);
            }
        }
        return !stopped_.load(std::memory_order_acquire);
    }

    // Waits until the consumer has had every pushed byte (or stopped).
    void close() {
        if (!worker_.joinable()) return;
        head_.fetch_or(CLOSED, std::memory_order_release);
        wake(bytes_);
        worker_.join();
    }

    // After close(): the bytes the consumer took, and whether it stopped.
    std::uint64_t consumed() const { return consumed_; }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t RING = std::size_t{1} << 20;
    static constexpr std::uint64_t WAKE_STEP = RING / 4;
    static constexpr std::uint64_t CLOSED = std::uint64_t{1} << 63;

    // A waiter checks its condition under the mutex, so a change stored before this cannot be missed.
    // (Not std::atomic::wait: where it has no futex, one wait table serves every atomic, and with two
    // relays in a row a wake could reach the wrong waiter.)
    void wake(std::condition_variable& waiters) {
        { std::lock_guard lock(mutex_); }
        waiters.notify_one();
    }

    void run() {
        std::uint64_t tail = 0;
        for (;;) {
            const std::uint64_t mark = head_.load(std::memory_order_acquire);
            const std::uint64_t head = mark & ~CLOSED;
            if (head == tail) {
                if (mark & CLOSED) return;
                std::unique_lock lock(mutex_);
                bytes_.wait(lock, [&] { return head_.load(std::memory_order_acquire) != mark; });
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(tail % RING);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, RING - at));
            // Once stopped, the ring is still drained so a waiting producer never hangs.
            if (!stopped_.load(std::memory_order_relaxed)) {
                if (consume_(std::string_view(ring_.get() + at, n)))
                    consumed_ += n;
                else
                    stopped_.store(true, std::memory_order_release);
            }
            tail += n;
            tail_.store(tail, std::memory_order_release);
            wake(room_);
        }
    }

    Consumer consume_;
    std::unique_ptr<char[]> ring_;
    std::atomic<std::uint64_t> head_{0};  // bytes copied in, with CLOSED once the producer is done
    std::atomic<std::uint64_t> tail_{0};  // bytes taken out of the ring
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable bytes_;  // the consumer waits here for bytes
    std::condition_variable room_;   // the producer waits here for room
    std::uint64_t consumed_ = 0;  // the relay thread's until close()
    std::uint64_t woken_ = 0;     // the producer's: where it last woke the consumer
    std::jthread worker_;         // last: started once everything it uses exists
};

}  // namespace zorvan::framework
