#pragma once
// Progress of the tool's long steps, drawn on standard error only when that is a terminal, so
// pipelines and logs get exactly the lines they got before.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zorvan::tools {

class Progress {
public:
    // `total` bytes of work; 0 when unknown (then only the label and "done" are shown).
    Progress(std::string label, std::uint64_t total);
    // Ends the line, so an error message starts on a fresh one.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set(std::uint64_t done);
    void advance(std::uint64_t bytes) { set(done_ + bytes); }
    void finish();
    std::uint64_t total() const { return total_; }

    // Standard error is a terminal (checked once).
    static bool shown();

private:
    void draw(bool last);

    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    int drawn_percent_ = -1;
    std::chrono::steady_clock::time_point drawn_at_{};
    bool open_ = false;
};

// "12.3 MiB" and the like.
std::string format_bytes(std::uint64_t bytes);

// SHA-256 (and the feed's SHA-1 when asked) of a file in one pass, counted on `progress`.
struct FileDigests {
    std::string sha256;
    std::string sha1;  // empty unless asked for
};
FileDigests digest_file(const std::filesystem::path& file, Progress* progress, bool with_sha1 = false);

}  // namespace zorvan::tools
