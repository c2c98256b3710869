#include "framework/replacement.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "framework/installation.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

namespace fs = std::filesystem;

// Forward through out, in and last; a replacement that cannot go on rolls back through back_in and
// back_out. Each phase is written to the journal once its moves are done and synced, so recovery
// always knows which side of the move an entry is on.
enum class Phase { out, in, last, back_in, back_out };

constexpr std::pair<Phase, std::string_view> PHASE_NAMES[] = {{Phase::out, "out"},
                                                              {Phase::in, "in"},
                                                              {Phase::last, "last"},
                                                              {Phase::back_in, "back-in"},
                                                              {Phase::back_out, "back-out"}};

struct Journal {
    std::string staging;  // names of folders in the root
    std::string previous;
    std::string kept;      // the installed launcher, left in game/ until the new one is in place
    std::string launcher;  // the new launcher
    Phase phase = Phase::out;
};

struct Context {
    const fs::path& root;
    const ReplaceOptions& options;
    RecoveryOutcome* outcome;

    void log(std::string_view text) const {
        if (options.log) options.log(text);
    }
    void checkpoint(std::string_view name) const {
        if (options.checkpoint) options.checkpoint(name);
    }
};

using Result = std::expected<void, std::string>;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

std::string text(const fs::path& path) {
    return platform::to_utf8(path);
}

Result sync_folder(const fs::path& folder) {
    if (std::error_code error = platform::sync_path(folder))
        return std::unexpected("cannot sync " + text(folder) + ": " + error.message());
    return {};
}

Result move(const fs::path& from, const fs::path& to) {
    if (std::error_code error = platform::rename_path(from, to))
        return std::unexpected("cannot rename " + text(from) + " to " + text(to) + ": " + error.message());
    return {};
}

std::expected<std::vector<std::string>, std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(text(it->path().filename()));
    if (error) return std::unexpected("cannot list " + text(folder) + ": " + error.message());
    return names;
}

std::string_view phase_name(Phase phase) {
    for (const auto& [value, name] : PHASE_NAMES)
        if (value == phase) return name;
    return "out";
}

Result write_journal(const Context& context, const Journal& journal) {
    const fs::path file = context.root / JOURNAL_FILE_NAME;
    const fs::path temporary = context.root / (std::string(JOURNAL_FILE_NAME) + ".tmp");
    const std::string content = "staging " + journal.staging + "\nprevious " + journal.previous + "\nkept " +
                                journal.kept + "\nlauncher " + journal.launcher + "\nphase " +
                                std::string(phase_name(journal.phase)) + "\n";
    std::FILE* out = platform::open_file(temporary, "wb");
    if (!out) return std::unexpected("cannot create " + text(temporary));
    bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    written = std::fclose(out) == 0 && written;
    if (!written || platform::sync_path(temporary)) return std::unexpected("cannot write " + text(temporary));
    // Renamed into place, so the journal is either complete or absent.
    if (auto moved = move(temporary, file); !moved) return moved;
    return sync_folder(context.root);
}

std::optional<Journal> read_journal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Journal journal;
    std::optional<Phase> phase;
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string_view key = std::string_view(line).substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "staging") journal.staging = value;
        if (key == "previous") journal.previous = value;
        if (key == "kept") journal.kept = value;
        if (key == "launcher") journal.launcher = value;
        if (key == "phase")
            for (const auto& [candidate, name] : PHASE_NAMES)
                if (name == value) phase = candidate;
    }
    // Only names this program writes are accepted, so a damaged journal cannot send us elsewhere.
    const bool valid = phase && is_plain_file_name(journal.staging) &&
                       starts_with(journal.staging, STAGING_PREFIX) && is_plain_file_name(journal.previous) &&
                       starts_with(journal.previous, PREVIOUS_PREFIX) && is_plain_file_name(journal.kept) &&
                       is_plain_file_name(journal.launcher);
    if (!valid) return std::nullopt;
    journal.phase = *phase;
    return journal;
}

Result remove_journal(const Context& context) {
    std::error_code error;
    fs::remove(context.root / JOURNAL_FILE_NAME, error);
    if (error) return std::unexpected("cannot remove the journal: " + error.message());
    return sync_folder(context.root);
}

Result set_phase(const Context& context, Journal& journal, Phase phase, std::string_view checkpoint) {
    journal.phase = phase;
    if (auto written = write_journal(context, journal); !written) return written;
    context.checkpoint(checkpoint);
    return {};
}

// Every step can be repeated: a kill at any point leaves a state this function completes next time.
Result go_forward(const Context& context, Journal& journal) {
    const fs::path game = context.root / GAME_FOLDER_NAME;
    const fs::path staging = context.root / journal.staging;
    const fs::path previous = context.root / journal.previous;
    const bool same_launcher = journal.kept == journal.launcher;
    if (journal.phase == Phase::out) {
        std::error_code error;
        fs::create_directory(previous, error);
        if (error) return std::unexpected("cannot create " + text(previous) + ": " + error.message());
        auto names = names_in(game);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
            if (name == journal.kept) continue;
            if (entry_exists(previous / name))
                return std::unexpected(text(previous / name) + " is in the way");
            if (auto moved = move(game / name, previous / name); !moved) return moved;
            context.outcome->game_changed = true;
            context.checkpoint("moved-out");
        }
        if (auto synced = sync_folder(game); !synced) return synced;
        if (auto synced = sync_folder(previous); !synced) return synced;
        if (auto set = set_phase(context, journal, Phase::in, "phase-in"); !set) return set;
    }
    if (journal.phase == Phase::in) {
        auto names = names_in(staging);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
            if (name == journal.launcher || name == journal.kept) continue;
            if (entry_exists(game / name)) return std::unexpected(text(game / name) + " is in the way");
            if (auto moved = move(staging / name, game / name); !moved) return moved;
            context.outcome->game_changed = true;
            context.checkpoint("moved-in");
        }
        if (entry_exists(staging / journal.launcher)) {
            if (!same_launcher) {
                if (auto moved = move(staging / journal.launcher, game / journal.launcher); !moved)
                    return moved;
            } else if (platform::rename_path(staging / journal.launcher, game / journal.launcher)) {
                // A running launcher (Windows) cannot be replaced, only renamed away first.
                if (entry_exists(game / journal.kept) && !entry_exists(previous / journal.kept)) {
                    if (auto moved = move(game / journal.kept, previous / journal.kept); !moved) return moved;
                }
                if (auto moved = move(staging / journal.launcher, game / journal.launcher); !moved)
                    return moved;
            }
            context.outcome->game_changed = true;
            context.checkpoint("launcher-replaced");
        }
        if (auto synced = sync_folder(game); !synced) return synced;
        if (auto set = set_phase(context, journal, Phase::last, "phase-last"); !set) return set;
    }
    if (journal.phase == Phase::last && !same_launcher) {
        // The new launcher is in place; the old one leaves, and a new file of its name comes in.
        if (entry_exists(game / journal.kept) && !entry_exists(previous / journal.kept)) {
            if (auto moved = move(game / journal.kept, previous / journal.kept); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (entry_exists(staging / journal.kept)) {
            if (auto moved = move(staging / journal.kept, game / journal.kept); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
    }
    if (journal.phase != Phase::last) return std::unexpected("the journal is not in a forward phase");
    if (auto removed = remove_journal(context); !removed) return removed;
    context.checkpoint("journal-removed");
    return {};
}

// Only until the new launcher has replaced the old one: from then on the replacement goes forward.
bool can_roll_back(const Context& context, const Journal& journal) {
    if (journal.phase == Phase::out || journal.phase == Phase::back_in || journal.phase == Phase::back_out)
        return true;
    return journal.phase == Phase::in && entry_exists(context.root / journal.staging / journal.launcher);
}

Result roll_back(const Context& context, Journal& journal) {
    const fs::path game = context.root / GAME_FOLDER_NAME;
    const fs::path staging = context.root / journal.staging;
    const fs::path previous = context.root / journal.previous;
    if (journal.phase == Phase::in) {
        if (auto set = set_phase(context, journal, Phase::back_in, "phase-back-in"); !set) return set;
    }
    if (journal.phase == Phase::back_in) {
        auto names = names_in(game);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
            if (name == journal.kept) continue;
            if (entry_exists(staging / name)) return std::unexpected(text(staging / name) + " is in the way");
            if (auto moved = move(game / name, staging / name); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
    }
    if (journal.phase != Phase::back_out) {
        if (auto set = set_phase(context, journal, Phase::back_out, "phase-back-out"); !set) return set;
    }
    if (entry_exists(previous)) {
        auto names = names_in(previous);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
            if (entry_exists(game / name)) return std::unexpected(text(game / name) + " is in the way");
            if (auto moved = move(previous / name, game / name); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
    }
    return remove_journal(context);
}

Result complete(const Context& context, Journal& journal) {
    if (journal.phase == Phase::back_in || journal.phase == Phase::back_out)
        return roll_back(context, journal);
    auto forward = go_forward(context, journal);
    if (forward || !can_roll_back(context, journal)) return forward;
    context.log("cannot complete the replacement (" + forward.error() + "); rolling it back");
    if (auto back = roll_back(context, journal); !back)
        return std::unexpected(forward.error() + "; rolling back: " + back.error());
    return std::unexpected(forward.error() + " (rolled back)");
}

// Removing a leftover tree is tidying: what is left is removed by the next run.
void remove_tree(const Context& context, const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        context.log("could not remove " + text(path) + " (removed by the next run): " + error.message());
}

}  // namespace

bool needs_recovery(const fs::path& root) {
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = text(it->path().filename());
        if (starts_with(name, JOURNAL_FILE_NAME) || starts_with(name, STAGING_PREFIX) ||
            starts_with(name, PREVIOUS_PREFIX))
            return true;
    }
    return false;
}

std::expected<RecoveryOutcome, std::string> recover_installation(const fs::path& root,
                                                                 const ReplaceOptions& options) {
    RecoveryOutcome outcome;
    const Context context{root, options, &outcome};
    std::error_code ignored;
    fs::remove(root / (std::string(JOURNAL_FILE_NAME) + ".tmp"), ignored);
    const fs::path journal_file = root / JOURNAL_FILE_NAME;
    if (entry_exists(journal_file)) {
        auto journal = read_journal(journal_file);
        if (!journal) return std::unexpected("the journal " + text(journal_file) + " cannot be read");
        context.log("completing the interrupted replacement recorded in " + text(journal_file));
        if (auto completed = complete(context, *journal); !completed)
            return std::unexpected(completed.error());
        context.log("completed the interrupted replacement");
    }
    std::error_code error;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = text(it->path().filename());
        if (starts_with(name, STAGING_PREFIX) || starts_with(name, PREVIOUS_PREFIX))
            leftovers.push_back(it->path());
    }
    if (error) return std::unexpected("cannot list " + text(root) + ": " + error.message());
    for (const fs::path& leftover : leftovers) {
        fs::remove_all(leftover, error);
        if (error)
            return std::unexpected("cannot remove the leftover " + text(leftover) + ": " + error.message());
        context.log("removed the leftover " + text(leftover));
    }
    if (!leftovers.empty()) {
        if (auto synced = sync_folder(root); !synced) return std::unexpected(synced.error());
    }
    return outcome;
}

std::expected<void, std::string> replace_game_folder(const fs::path& root, const fs::path& staging,
                                                     const std::string& kept_launcher,
                                                     const std::string& launcher,
                                                     const ReplaceOptions& options) {
    RecoveryOutcome outcome;
    const Context context{root, options, &outcome};
    const fs::path game = root / GAME_FOLDER_NAME;
    if (!options.use_journal) {
        const std::error_code error = platform::exchange_paths(staging, game);
        if (!error) {
            // `staging` now holds the previous tree; a kill from here on leaves it for recovery.
            if (auto synced = sync_folder(root); !synced) context.log(synced.error());
            context.checkpoint("exchanged");
            context.log("exchanged " + text(staging) + " and " + text(game));
            remove_tree(context, staging);
            context.checkpoint("previous-removed");
            return {};
        }
        if (error != std::errc::not_supported)
            return std::unexpected("cannot exchange " + text(staging) + " and " + text(game) + ": " +
                                   error.message());
        context.log("no atomic exchange on this file system; replacing through the journal");
    }
    Journal journal{text(staging.filename()),
                    PREVIOUS_PREFIX + std::to_string(platform::current_process_id()), kept_launcher, launcher,
                    Phase::out};
    if (!is_plain_file_name(journal.kept)) journal.kept = launcher;
    if (auto written = write_journal(context, journal); !written) return written;
    context.checkpoint("journal-written");
    if (auto completed = complete(context, journal); !completed) {
        remove_tree(context, staging);
        remove_tree(context, root / journal.previous);
        return completed;
    }
    context.log("replaced " + text(game) + " through the journal");
    remove_tree(context, root / journal.previous);
    remove_tree(context, staging);
    context.checkpoint("previous-removed");
    return {};
}

RecoveryOutcome recover_at_startup(const fs::path& executable) {
    try {
        const fs::path game = executable.lexically_normal().parent_path();
        if (game.filename() != GAME_FOLDER_NAME) return {};
        const fs::path root = game.parent_path();
        if (root.empty() || !needs_recovery(root)) return {};
        // A journal means a replacement is under way or was cut off: wait for its updater, if any.
        // Leftovers alone may be an updater still extracting: leave them to it.
        std::optional<platform::ExclusiveLock> lock;
        if (entry_exists(root / JOURNAL_FILE_NAME)) {
            auto held = platform::lock_exclusive(root);
            if (!held) return {};
            lock = std::move(*held);
        } else {
            auto held = platform::try_lock_exclusive(root);
            if (!held || !*held) return {};
            lock = std::move(**held);
        }
        auto recovered = recover_installation(root);
        return recovered ? *recovered : RecoveryOutcome{};
    } catch (const std::exception&) {
        return {};  // start-up reports what it then finds
    }
}

}  // namespace zorvan::framework
