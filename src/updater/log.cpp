/*
 * Writes the updater's log lines, each stamped with the UTC time and the process id.
 * UpdaterLog::line builds the whole entry first and then sends the same text to standard error, to
 * the file, or to both.
 */
#include "updater/log.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

// Pads to two places, so 9 becomes "09" and 12 stays "12".
std::string two_digits(unsigned value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    // Cutting the time to whole days gives the calendar date; what remains is the time of day.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day())) + "T" +
           two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
           two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
           two_digits(static_cast<unsigned>(time.seconds().count())) + "Z";
}

}  // namespace

// Logging never fails the caller: a file that cannot be opened or written is passed over silently.
// An empty path turns the file off and leaves only the echo.
void UpdaterLog::line(std::string_view text) const {
    std::string entry = utc_timestamp() + " updater[" + std::to_string(platform::current_process_id()) + "] ";
    entry.append(text);
    entry += '\n';
    if (echo_) std::fputs(entry.c_str(), stderr);
    if (file_.empty()) return;
    if (std::FILE* file = platform::open_file(file_, "ab")) {
        std::fwrite(entry.data(), 1, entry.size(), file);
        std::fclose(file);
    }
}

}  // namespace zorvan::updater
