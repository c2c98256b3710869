#pragma once
// The updater's log: lines appended to <root>/updater.log (and echoed to standard error unless silent).
#include <filesystem>
#include <string_view>

namespace zorvan::updater {

inline constexpr const char* LOG_FILE_NAME = "updater.log";

class UpdaterLog {
public:
    UpdaterLog(std::filesystem::path file, bool echo) : file_(std::move(file)), echo_(echo) {}
    // Opened and closed for every line, so a killed run loses at most the line being written.
    void line(std::string_view text) const;

private:
    std::filesystem::path file_;
    bool echo_;
};

}  // namespace zorvan::updater
