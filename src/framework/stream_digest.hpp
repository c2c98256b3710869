#pragma once
// The SHA-256 of a package as it streams to disk, taken on a thread of its own.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/digest.hpp"
#include "framework/relay.hpp"

namespace zorvan::framework {

class StreamDigest {
public:
    StreamDigest()
        : relay_([this](std::string_view bytes) {
              digest_.update(bytes);
              return digest_.ok();
          }) {}

    // From one thread, in order.
    void update(std::string_view bytes) { relay_.push(bytes); }
    // Bytes seen; never a size a file can have when hashing failed.
    std::uint64_t hashed() {
        relay_.close();
        return digest_.ok() ? relay_.consumed() : UINT64_MAX;
    }
    std::expected<std::string, std::error_code> finish() {
        relay_.close();
        auto text = digest_.finish_hex();
        if (!text) return std::unexpected(std::make_error_code(std::errc::io_error));
        return *text;
    }

private:
    Digest digest_;  // the relay thread's while it runs
    Relay relay_;
};

}  // namespace zorvan::framework
