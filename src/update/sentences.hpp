#pragma once
// Every text the window's status line shows: the six sentences an update attempt can end with, and
// the steps it reports on the way. Shown to the player exactly as written.
#include <string_view>

namespace zorvan::update {

using Sentence = std::string_view;

inline constexpr Sentence REACH = "Could not reach Zorvan. Check your connection and try again.";
inline constexpr Sentence EXTRACT = "Extract the entire Zorvan ZIP to a folder you can write to.";
inline constexpr Sentence OLDER = "The server is running an older version. Try again after the server update.";
inline constexpr Sentence NOT_YET = "The compatible update is not available yet. Please try again shortly.";
inline constexpr Sentence VERIFY = "This update failed verification. Your game was left unchanged.";
inline constexpr Sentence INTERRUPTED = "Update interrupted. Check your connection and free disk space.";

inline constexpr std::string_view CHECKING = "Checking for updates\u2026";
inline constexpr std::string_view PREPARING = "Preparing Zorvan ";  // then the version and ELLIPSIS
inline constexpr std::string_view ELLIPSIS = "\u2026";
inline constexpr std::string_view VERIFYING_UPDATE = "Verifying update\u2026";
inline constexpr std::string_view VERIFYING_GAME_FILES = "Verifying game files\u2026";
inline constexpr std::string_view APPLYING_UPDATE = "Applying update\u2026";

}  // namespace zorvan::update
