#pragma once
// The note an updater that could not apply leaves for the launcher it restarts: the launcher shows a
// sentence instead of handing the same package over again, so a failure never loops.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zorvan::framework {

inline constexpr const char* UPDATE_FAILED_FILE_NAME = "update-failed";

struct UpdateFailureNote {
    bool out_of_space = false;  // the installation's volume had too little room
    std::string package;        // the package's file name
};

// Written into the packages folder.
std::error_code leave_update_failure(const std::filesystem::path& packages_folder,
                                     const UpdateFailureNote& note);

// Reads the note and removes it: it is shown once, and "Try again" then tries the update again.
std::optional<UpdateFailureNote> take_update_failure(const std::filesystem::path& packages_folder);

}  // namespace zorvan::framework
