#pragma once
// Why the download step refused a delta, left in the packages folder for the updater: the launcher
// keeps no log, the updater appends these lines to its own and removes the note.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvan::framework {

inline constexpr const char* DELTA_REFUSED_FILE_NAME = "delta-refused";

// At most this many bytes of one reason, and this many reasons taken from a note.
inline constexpr std::size_t REFUSAL_LINE_LIMIT = 512;
inline constexpr std::size_t REFUSAL_LINES = 8;

// One line of log text: control characters become spaces, any URL loses its query and fragment, and
// the text is cut to REFUSAL_LINE_LIMIT bytes (never inside a UTF-8 sequence).
std::string refusal_line(std::string_view reason);

// Replaces the note with one line per reason.
std::error_code leave_delta_refusals(const std::filesystem::path& packages_folder,
                                     const std::vector<std::string>& reasons);

// Removes a note of an earlier attempt; nothing when there is none.
void clear_delta_refusals(const std::filesystem::path& packages_folder);

// The note's lines (each passed through refusal_line again), and the note removed.
std::vector<std::string> take_delta_refusals(const std::filesystem::path& packages_folder);

}  // namespace zorvan::framework
