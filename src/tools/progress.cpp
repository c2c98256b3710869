/*
 * Draws a one-line progress display on stderr, redrawn in place, and hashes files in chunks that
 * can drive such a display. The constructor draws the first line only if stderr is a terminal;
 * set() then redraws it, and finish() or the destructor ends it with a newline. open_ tracks
 * whether that newline is still owed.
 */
#include "tools/progress.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "framework/digest.hpp"
#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

// Asked once and cached, so redirecting stderr later does not change the answer.
bool Progress::shown() {
    static const bool terminal = platform::is_terminal(stderr);
    return terminal;
}

Progress::Progress(std::string label, std::uint64_t total) : label_(std::move(label)), total_(total) {
    if (!shown()) return;
    open_ = true;
    draw(false);
}

// Without a finish() call the line keeps its last drawn state, and later output starts below it.
Progress::~Progress() {
    if (open_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void Progress::set(std::uint64_t done) {
    done_ = done;
    // done_ is stored even when nothing is drawn. A zero total has no percent and would divide by
    // zero below.
    if (!open_ || total_ == 0) return;
    const int percent = static_cast<int>(std::min<std::uint64_t>(done_, total_) * 100 / total_);
    const auto now = std::chrono::steady_clock::now();
    // Redrawn on each new percent, and now and then for the byte count of a slow percent.
    if (percent == drawn_percent_ && now - drawn_at_ < std::chrono::milliseconds(250)) return;
    draw(false);
}

void Progress::finish() {
    if (!open_) return;
    done_ = total_;
    draw(true);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    open_ = false;
}

void Progress::draw(bool last) {
    std::string text = "\r" + label_;
    // The carriage return counts towards the 10, so short labels are padded to nine visible
    // columns.
    if (text.size() < 10) text.resize(10, ' ');
    if (total_ == 0) {
        text += last ? " done" : " ...";
    } else {
        const std::uint64_t done = std::min(done_, total_);
        // set() compares against this percent and drawn_at_ to decide whether to redraw.
        drawn_percent_ = static_cast<int>(done * 100 / total_);
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", drawn_percent_);
        text += " " + std::string(percent) + "  " + format_bytes(done) + " of " + format_bytes(total_);
    }
    // Spaces over whatever a longer earlier line left (no terminal control sequences needed).
    text += "    ";
    drawn_at_ = std::chrono::steady_clock::now();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string format_bytes(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%ju bytes", static_cast<std::uintmax_t>(bytes));
    } else {
        const char* unit = "KiB";
        double value = static_cast<double>(bytes) / 1024;
        // 5242880 bytes start as 5120 KiB and become 5.0 MiB. Values past the last unit stay in
        // TiB.
        for (const char* next : {"MiB", "GiB", "TiB"}) {
            if (value < 1024) break;
            value /= 1024;
            unit = next;
        }
        std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    }
    return text;
}

FileDigests digest_file(const std::filesystem::path& file, Progress* progress, bool with_sha1) {
    std::FILE* in = platform::open_file(file, "rb");
    if (!in) io_error("cannot open " + platform::to_utf8(file));
    framework::Digest sha256;
    framework::Digest sha1(framework::DigestKind::sha1);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0) break;
        const std::string_view piece(buffer.data(), got);
        sha256.update(piece);
        if (with_sha1) sha1.update(piece);
        if (progress) progress->advance(got);
    }
    // A zero read means either end of file or an error; ferror tells them apart and must run
    // before fclose.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) io_error("cannot read " + platform::to_utf8(file));
    FileDigests out;
    auto text = sha256.finish_hex();
    if (!text) io_error("SHA-256 failed");
    out.sha256 = *text;
    if (with_sha1) {
        auto sha1_text = sha1.finish_hex();
        if (!sha1_text) io_error("SHA-1 failed");
        out.sha1 = *sha1_text;
    }
    return out;
}

}  // namespace zorvan::tools
