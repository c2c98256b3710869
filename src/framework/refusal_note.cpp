/*
 * Carries short refusal reasons between two program runs through one small file in the packages
 * folder. Both the writing and the reading side pass text through the same line filter, which
 * turns line breaks into spaces, so one reason can't spread over several lines. Reading uses the
 * note up: the file is removed whether or not it could be opened.
 */
#include "framework/refusal_note.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

// Enough for every line the note may hold, with their line breaks.
constexpr std::size_t NOTE_LIMIT = REFUSAL_LINES * (REFUSAL_LINE_LIMIT + 1);

// Runs after control characters have become spaces, so a tab or line break ends a URL too.
bool ends_url(char c) {
    return c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::string refusal_line(std::string_view reason) {
    std::string line;
    line.reserve(std::min(reason.size(), REFUSAL_LINE_LIMIT));
    bool in_url = false;
    bool dropping = false;  // inside a URL's query or fragment
    for (std::size_t i = 0; i < reason.size(); ++i) {
        char c = reason[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        if (ends_url(c)) in_url = dropping = false;
        if (!in_url && reason.substr(i).starts_with("://")) in_url = true;
        // A query can carry a token; what the reason needs is where the request went.
        if (in_url && (c == '?' || c == '#')) dropping = true;
        if (!dropping) line += c;
        // Stops one byte past the limit, so the cut below can look at the first byte left out.
        if (line.size() > REFUSAL_LINE_LIMIT) break;
    }
    if (line.size() > REFUSAL_LINE_LIMIT) {
        // With 511 ASCII bytes and then a two-byte character, line[512] is a continuation byte, so
        // the cut moves back to 511 and drops the whole character.
        std::size_t cut = REFUSAL_LINE_LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
    }
    return line;
}

std::error_code leave_delta_refusals(const std::filesystem::path& packages_folder,
                                     const std::vector<std::string>& reasons) {
    std::string content;
    for (std::size_t i = 0; i < reasons.size() && i < REFUSAL_LINES; ++i)
        content += refusal_line(reasons[i]) + "\n";
    std::FILE* out = platform::open_file(packages_folder / DELTA_REFUSED_FILE_NAME, "wb");
    if (!out) return {errno, std::generic_category()};
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // fclose comes first so the handle is closed even after a short write; it also reports errors
    // from flushing buffered bytes.
    if (std::fclose(out) != 0 || !written) return std::make_error_code(std::errc::io_error);
    return {};
}

void clear_delta_refusals(const std::filesystem::path& packages_folder) {
    const std::filesystem::path file = packages_folder / DELTA_REFUSED_FILE_NAME;
    if (platform::entry_kind(file) != platform::EntryKind::missing) platform::remove_file(file);
}

std::vector<std::string> take_delta_refusals(const std::filesystem::path& packages_folder) {
    const std::filesystem::path file = packages_folder / DELTA_REFUSED_FILE_NAME;
    // Only a regular file is read: a FIFO or device under this name would block the updater.
    const platform::EntryKind kind = platform::entry_kind(file);
    if (kind != platform::EntryKind::regular) {
        if (kind != platform::EntryKind::missing) platform::remove_file(file);
        return {};
    }
    std::string content;
    {
        platform::CHandle<std::FILE, std::fclose> in(platform::open_file(file, "rb"));
        if (in) {
            content.resize(NOTE_LIMIT);
            // Shrinks the buffer to the bytes actually read.
            content.resize(std::fread(content.data(), 1, content.size(), in.get()));
        }
    }
    platform::remove_file(file);
    std::vector<std::string> lines;
    std::string_view rest = content;
    while (!rest.empty() && lines.size() < REFUSAL_LINES) {
        const std::size_t end = rest.find('\n');
        const std::string line = refusal_line(rest.substr(0, end));
        // A last line without a line break takes all that remains, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Empty lines are skipped and don't count towards REFUSAL_LINES.
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace zorvan::framework
