#include "framework/replacement.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "framework/installation.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// Forward through out, in and last; a replacement that cannot go on rolls back through back_in and
// back_out. Each phase is written to the journal once its moves are done and synced, so recovery
// always knows which side of the move an entry is on.
enum class Phase { out, in, last, back_in, back_out };

constexpr std::pair<Phase, std::string_view> PHASE_NAMES[] = {{Phase::out, "out"},
                                                              {Phase::in, "in"},
                                                              {Phase::last, "last"},
                                                              {Phase::back_in, "back-in"},
                                                              {Phase::back_out, "back-out"}};

// Far more than any journal this program writes; a bigger file is not ours.
constexpr std::size_t JOURNAL_LIMIT = 16 * 1024;
// Work folder suffixes this program has written (older updaters used the process id).
constexpr std::size_t LONGEST_SUFFIX_READ = 20;
constexpr std::string_view SUFFIX_CHARACTERS = "0123456789abcdefghijklmnopqrstuvwxyz";

// Folder names are our own ASCII names; the launcher names come from the records as UTF-8 and
// reach paths only through path_from_utf8.
struct Journal {
    std::string staging;
    std::string previous;
    std::string kept;      // the installed launcher, left in game/ until the new one is in place
    std::string launcher;  // the new launcher
    Phase phase = Phase::out;
};

using Result = std::expected<void, ReplaceError>;

struct Context {
    const fs::path& root;
    const ReplaceOptions& options;
    RecoveryOutcome* outcome;

    void log(std::string_view text) const {
        if (options.log) options.log(text);
    }
    // A point where a test may fail the step in progress.
    Result checkpoint(std::string_view name) const {
        if (!options.checkpoint) return {};
        try {
            options.checkpoint(name);
        } catch (const std::exception& error) {
            return std::unexpected(ReplaceError{"failed at " + std::string(name) + ": " + error.what()});
        }
        return {};
    }
    // A point past which nothing is left to fail.
    void mark(std::string_view name) const {
        try {
            if (options.checkpoint) options.checkpoint(name);
        } catch (const std::exception&) {
        }
    }
};

std::string text(const fs::path& path) {
    return platform::to_utf8(path);
}

fs::path name_path(const std::string& name) {
    return platform::path_from_utf8(name);
}

bool entry_exists(const fs::path& path) {
    return platform::entry_kind(path) != EntryKind::missing;
}

bool is_link(const fs::path& path) {
    return platform::entry_kind(path) == EntryKind::link;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A staging or previous folder name as this program makes them: the prefix and a short ASCII suffix.
bool is_work_folder_name(std::string_view name, std::string_view prefix) {
    if (!starts_with(name, prefix)) return false;
    const std::string_view suffix = name.substr(prefix.size());
    if (suffix.empty() || suffix.size() > LONGEST_SUFFIX_READ) return false;
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

ReplaceError failure(std::string what, const fs::path& path, std::error_code error) {
    return ReplaceError{std::move(what) + ": " + error.message(), path, error};
}

Result sync_folder(const fs::path& folder) {
    if (std::error_code error = platform::sync_path(folder))
        return std::unexpected(failure("cannot sync " + text(folder), folder, error));
    return {};
}

// A folder cut off in the middle of an entry-by-entry move is merged into; anything else already at
// `to` is in the way.
Result move_entry(const fs::path& from, const fs::path& to) {
    const EntryKind target = platform::entry_kind(to);
    if (target != EntryKind::missing &&
        (target != EntryKind::directory || platform::entry_kind(from) != EntryKind::directory))
        return std::unexpected(ReplaceError{text(to) + " is in the way", to,
                                            std::make_error_code(std::errc::file_exists)});
    if (std::error_code error = platform::move_tree(from, to))
        return std::unexpected(failure("cannot move " + text(from) + " to " + text(to), from, error));
    return {};
}

std::expected<std::vector<fs::path>, ReplaceError> names_in(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    if (!names) return std::unexpected(failure("cannot list " + text(folder), folder, names.error()));
    return std::move(*names);
}

bool holds(const std::vector<fs::path>& names, const fs::path& name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const fs::path& held) { return platform::same_file_name(held, name); });
}

std::string_view phase_name(Phase phase) {
    for (const auto& [value, name] : PHASE_NAMES)
        if (value == phase) return name;
    return "out";
}

Result write_journal(const Context& context, const Journal& journal) {
    const fs::path file = context.root / JOURNAL_FILE_NAME;
    const fs::path temporary = context.root / name_path(std::string(JOURNAL_FILE_NAME) + ".tmp");
    const std::string content = "staging " + journal.staging + "\nprevious " + journal.previous + "\nkept " +
                                journal.kept + "\nlauncher " + journal.launcher + "\nphase " +
                                std::string(phase_name(journal.phase)) + "\n";
    platform::CHandle<std::FILE, std::fclose> out(platform::open_file(temporary, "wb"));
    if (!out) return std::unexpected(ReplaceError{"cannot create " + text(temporary)});
    const bool written = std::fwrite(content.data(), 1, content.size(), out.get()) == content.size();
    // Flushed through our own handle: a scanner that holds the new file refuses a second writer.
    const std::error_code synced = platform::sync_file(out.get());
    const bool closed = std::fclose(out.release()) == 0;
    if (!written || synced || !closed) return std::unexpected(ReplaceError{"cannot write " + text(temporary)});
    // Renamed into place, so the journal is either complete or absent.
    if (std::error_code error = platform::rename_path(temporary, file))
        return std::unexpected(failure("cannot rename " + text(temporary) + " to " + text(file), file, error));
    return sync_folder(context.root);
}

std::optional<std::string> read_small_file(const fs::path& file) {
    platform::CHandle<std::FILE, std::fclose> in(platform::open_file(file, "rb"));
    if (!in) return std::nullopt;
    std::string content;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, in.get())) > 0;) {
        content.append(block, got);
        if (content.size() > JOURNAL_LIMIT) return std::nullopt;
    }
    if (std::ferror(in.get())) return std::nullopt;
    return content;
}

// Only what this program writes is accepted: five known lines, folder names of our own form and
// launcher names that stay in game/, so a damaged or forged journal cannot send a move elsewhere.
std::optional<Journal> read_journal(const fs::path& file) {
    const std::optional<std::string> content = read_small_file(file);
    if (!content || content->empty() || content->back() != '\n') return std::nullopt;
    Journal journal;
    std::optional<Phase> phase;
    std::vector<std::string_view> seen;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return std::nullopt;
        seen.push_back(key);
        if (key == "staging") {
            journal.staging = value;
        } else if (key == "previous") {
            journal.previous = value;
        } else if (key == "kept") {
            journal.kept = value;
        } else if (key == "launcher") {
            journal.launcher = value;
        } else if (key == "phase") {
            for (const auto& [candidate, name] : PHASE_NAMES)
                if (name == value) phase = candidate;
        } else {
            return std::nullopt;
        }
    }
    const bool valid = phase && is_work_folder_name(journal.staging, STAGING_PREFIX) &&
                       is_work_folder_name(journal.previous, PREVIOUS_PREFIX) &&
                       is_plain_file_name(journal.kept) && is_plain_file_name(journal.launcher) &&
                       name_path(journal.kept).filename() == name_path(journal.kept) &&
                       name_path(journal.launcher).filename() == name_path(journal.launcher);
    if (!valid) return std::nullopt;
    journal.phase = *phase;
    return journal;
}

Result remove_journal(const Context& context) {
    const fs::path file = context.root / JOURNAL_FILE_NAME;
    if (std::error_code error = platform::remove_file(file); error && entry_exists(file))
        return std::unexpected(failure("cannot remove the journal", file, error));
    return sync_folder(context.root);
}

Result set_phase(const Context& context, Journal& journal, Phase phase, std::string_view checkpoint) {
    journal.phase = phase;
    if (auto written = write_journal(context, journal); !written) return written;
    return context.checkpoint(checkpoint);
}

// Every step can be repeated: a kill at any point leaves a state this function completes next time.
Result go_forward(const Context& context, Journal& journal) {
    const fs::path game = context.root / GAME_FOLDER_NAME;
    const fs::path staging = context.root / name_path(journal.staging);
    const fs::path previous = context.root / name_path(journal.previous);
    const fs::path kept = name_path(journal.kept);
    const fs::path launcher = name_path(journal.launcher);
    const bool same_launcher = platform::same_file_name(kept, launcher);
    if (journal.phase == Phase::out) {
        if (std::error_code error = platform::create_folders(previous))
            return std::unexpected(failure("cannot create " + text(previous), previous, error));
        auto package_names = names_in(staging);
        if (!package_names) return std::unexpected(package_names.error());
        auto names = names_in(game);
        if (!names) return std::unexpected(names.error());
        // The player's links: never followed or moved. Only the package's own entry displaces one, and
        // those go first, so a link that cannot be removed as a link fails the update before anything moved.
        for (const fs::path& name : *names) {
            if (platform::same_file_name(name, kept) || !is_link(game / name) || !holds(*package_names, name))
                continue;
            if (std::error_code error = platform::remove_tree(game / name))
                return std::unexpected(
                    failure("cannot remove the link " + text(game / name), game / name, error));
            context.log("removed the link " + text(game / name) + ", since the package holds that name");
            context.outcome->game_changed = true;
        }
        for (const fs::path& name : *names) {
            if (platform::same_file_name(name, kept)) continue;
            const EntryKind kind = platform::entry_kind(game / name);
            if (kind == EntryKind::link || kind == EntryKind::missing) continue;  // kept, or removed above
            if (auto moved = move_entry(game / name, previous / name); !moved) return moved;
            context.outcome->game_changed = true;
            if (auto point = context.checkpoint("moved-out"); !point) return point;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
        if (auto synced = sync_folder(previous); !synced) return synced;
        if (auto set = set_phase(context, journal, Phase::in, "phase-in"); !set) return set;
    }
    if (journal.phase == Phase::in) {
        auto names = names_in(staging);
        if (!names) return std::unexpected(names.error());
        for (const fs::path& name : *names) {
            if (platform::same_file_name(name, launcher) || platform::same_file_name(name, kept)) continue;
            if (auto moved = move_entry(staging / name, game / name); !moved) return moved;
            context.outcome->game_changed = true;
            if (auto point = context.checkpoint("moved-in"); !point) return point;
        }
        if (entry_exists(staging / launcher)) {
            if (!same_launcher) {
                if (auto moved = move_entry(staging / launcher, game / launcher); !moved) return moved;
            } else if (platform::rename_path(staging / launcher, game / launcher)) {
                // A running launcher (Windows) cannot be replaced, only renamed away first.
                if (entry_exists(game / kept) && !entry_exists(previous / kept)) {
                    if (auto moved = move_entry(game / kept, previous / kept); !moved) return moved;
                }
                if (auto moved = move_entry(staging / launcher, game / launcher); !moved) return moved;
            }
            context.outcome->game_changed = true;
            if (auto point = context.checkpoint("launcher-replaced"); !point) return point;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
        if (auto set = set_phase(context, journal, Phase::last, "phase-last"); !set) return set;
    }
    if (journal.phase == Phase::last && !same_launcher) {
        // The new launcher is in place; the old one leaves, and a new file of its name comes in.
        if (entry_exists(game / kept) && !entry_exists(previous / kept)) {
            if (auto moved = move_entry(game / kept, previous / kept); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (entry_exists(staging / kept)) {
            if (auto moved = move_entry(staging / kept, game / kept); !moved) return moved;
            context.outcome->game_changed = true;
        }
        if (auto synced = sync_folder(game); !synced) return synced;
    }
    if (journal.phase != Phase::last) return std::unexpected(ReplaceError{"the journal is not in a forward phase"});
    if (auto removed = remove_journal(context); !removed) return removed;
    context.mark("journal-removed");
    return {};
}

// Only until the new launcher has replaced the old one: from then on the replacement goes forward.
bool can_roll_back(const Context& context, const Journal& journal) {
    if (journal.phase == Phase::out || journal.phase == Phase::back_in || journal.phase == Phase::back_out)
        return true;
    return journal.phase == Phase::in &&
           entry_exists(context.root / name_path(journal.staging) / name_path(journal.launcher));
}

Result roll_back(const Context& context, Journal& journal) {
    const fs::path game = context.root / GAME_FOLDER_NAME;
    const fs::path staging = context.root / name_path(journal.staging);
    const fs::path previous = context.root / name_path(journal.previous);
    const fs::path kept = name_path(journal.kept);
    if (journal.phase == Phase::in) {
        if (auto set = set_phase(context, journal, Phase::back_in, "phase-back-in"); !set) return set;
    }
    if (journal.phase == Phase::back_in) {
        auto names = names_in(game);
        if (!names) return std::unexpected(names.error());
        for (const fs::path& name : *names) {
            // The package holds no links: one in game/ is the player's and stays.
            if (platform::same_file_name(name, kept) || is_link(game / name)) continue;
            if (auto moved = move_entry(game / name, staging / name); !moved) return moved;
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
        for (const fs::path& name : *names) {
            if (auto moved = move_entry(previous / name, game / name); !moved) return moved;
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
    ReplaceError error = forward.error();
    context.log("cannot complete the replacement (" + error.reason + "); rolling it back");
    if (auto back = roll_back(context, journal); !back) {
        error.reason += "; rolling back: " + back.error().reason;
        return std::unexpected(error);
    }
    error.reason += " (rolled back)";
    return std::unexpected(error);
}

// Removing a spent tree is tidying: what cannot go now (held, read-only beyond our reach) is logged
// and left under its own name, which no later replacement reuses, for the next run to try again.
bool tidy(const Context& context, const fs::path& path) {
    if (std::error_code error = platform::remove_tree(path)) {
        context.log("could not remove " + text(path) + " (left for the next run): " + error.message());
        return false;
    }
    return true;
}

bool has_link(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    if (!names) return true;  // the journal's road then reports what is wrong
    return std::any_of(names->begin(), names->end(), [&](const fs::path& name) { return is_link(folder / name); });
}

fs::path unused_name(const fs::path& root, std::string_view prefix) {
    const std::size_t radix = SUFFIX_CHARACTERS.size();
    for (std::size_t index = 0; index < radix + radix * radix; ++index) {
        std::string suffix;
        if (index < radix) {
            suffix = SUFFIX_CHARACTERS[index];
        } else {
            suffix = {SUFFIX_CHARACTERS[(index - radix) / radix], SUFFIX_CHARACTERS[(index - radix) % radix]};
        }
        const fs::path candidate = root / name_path(std::string(prefix) + suffix);
        if (!entry_exists(candidate)) return candidate;
    }
    // Over a thousand leftovers that cannot be removed: the process id is as good a name as any.
    return root / name_path(std::string(prefix) + std::to_string(platform::current_process_id()));
}

}  // namespace

bool needs_recovery(const fs::path& root) {
    auto names = platform::list_folder(root);
    if (!names) return false;
    for (const fs::path& name : *names) {
        const std::string shown = text(name);
        if (starts_with(shown, JOURNAL_FILE_NAME) || starts_with(shown, STAGING_PREFIX) ||
            starts_with(shown, PREVIOUS_PREFIX))
            return true;
    }
    return false;
}

fs::path new_staging_folder(const fs::path& root) {
    return unused_name(root, STAGING_PREFIX);
}

std::expected<void, std::string> check_entry_room(const fs::path& root, const fs::path& entry) {
    for (const fs::path& component : entry) {
        const std::size_t length = platform::native_path_length(component);
        if (length > NAME_COMPONENT_LIMIT)
            return std::unexpected("the name " + text(component) + " is " + std::to_string(length) +
                                   " long, more than the " + std::to_string(NAME_COMPONENT_LIMIT) +
                                   " a file system holds");
    }
    const std::string staging = std::string(STAGING_PREFIX) + std::string(WORK_FOLDER_SUFFIX_ROOM, 'z');
    const std::size_t limit = platform::path_length_limit();
    for (const fs::path& path : {root / name_path(staging) / entry, root / GAME_FOLDER_NAME / entry}) {
        const std::size_t length = platform::native_path_length(path);
        if (length > limit)
            return std::unexpected("the path " + text(path) + " would be " + std::to_string(length) +
                                   " long, more than the " + std::to_string(limit) + " this system allows");
    }
    return {};
}

std::expected<void, std::string> package_fits_root(const fs::path& root, const std::vector<fs::path>& entries) {
    for (const fs::path& entry : entries)
        if (auto room = check_entry_room(root, entry); !room) return room;
    return {};
}

std::expected<RecoveryOutcome, ReplaceError> recover_installation(const fs::path& root,
                                                                  const ReplaceOptions& options) {
    RecoveryOutcome outcome;
    const Context context{root, options, &outcome};
    platform::remove_file(root / name_path(std::string(JOURNAL_FILE_NAME) + ".tmp"));
    const fs::path journal_file = root / JOURNAL_FILE_NAME;
    if (entry_exists(journal_file)) {
        auto journal = read_journal(journal_file);
        if (!journal) return std::unexpected(ReplaceError{"the journal " + text(journal_file) + " cannot be read"});
        context.log("completing the interrupted replacement recorded in " + text(journal_file));
        if (auto completed = complete(context, *journal); !completed) return std::unexpected(completed.error());
        context.log("completed the interrupted replacement");
    }
    auto names = platform::list_folder(root);
    if (!names) {
        context.log("cannot list " + text(root) + " for leftovers: " + names.error().message());
        return outcome;
    }
    bool removed = false;
    for (const fs::path& name : *names) {
        const std::string shown = text(name);
        if (!starts_with(shown, STAGING_PREFIX) && !starts_with(shown, PREVIOUS_PREFIX)) continue;
        if (tidy(context, root / name)) {
            context.log("removed the leftover " + text(root / name));
            removed = true;
        }
    }
    if (removed) {
        if (auto synced = sync_folder(root); !synced) context.log(synced.error().reason);
    }
    return outcome;
}

std::expected<void, ReplaceError> replace_game_folder(const fs::path& root, const fs::path& staged,
                                                      const std::string& kept_launcher,
                                                      const std::string& launcher,
                                                      const ReplaceOptions& options) {
    RecoveryOutcome outcome;
    const Context context{root, options, &outcome};
    const fs::path game = root / GAME_FOLDER_NAME;
    // Recovery finds the staging folder by its name in the root, so only such a name will do.
    const std::string staging_name = text(staged.filename());
    if (!is_work_folder_name(staging_name, STAGING_PREFIX))
        return std::unexpected(ReplaceError{text(staged) + " is not named as a staging folder"});
    const fs::path staging = root / staged.filename();
    // The exchange would carry the player's links off with the old tree, so a game folder that has
    // one goes the journal's way, which leaves them where they are.
    const bool links = !options.use_journal && has_link(game);
    if (links) context.log("the game folder holds a link, which stays in place; replacing through the journal");
    if (!options.use_journal && !links) {
        const std::error_code error = platform::exchange_paths(staging, game);
        if (!error) {
            // `staging` now holds the previous tree; a kill from here on leaves it for recovery.
            if (auto synced = sync_folder(root); !synced) context.log(synced.error().reason);
            context.mark("exchanged");
            context.log("exchanged " + text(staging) + " and " + text(game));
            tidy(context, staging);
            context.mark("previous-removed");
            return {};
        }
        if (error != std::errc::not_supported)
            return std::unexpected(failure("cannot exchange " + text(staging) + " and " + text(game), staging, error));
        context.log("no atomic exchange on this file system; replacing through the journal");
    }
    Journal journal{staging_name, text(unused_name(root, PREVIOUS_PREFIX).filename()), kept_launcher, launcher,
                    Phase::out};
    if (!is_plain_file_name(journal.kept)) journal.kept = launcher;
    const fs::path previous = root / name_path(journal.previous);
    Result completed = write_journal(context, journal);
    if (completed) completed = context.checkpoint("journal-written");
    if (completed) {
        completed = complete(context, journal);
    } else if (entry_exists(root / JOURNAL_FILE_NAME)) {
        // Nothing has moved yet: the roll-back only retires the journal.
        if (auto back = roll_back(context, journal); !back)
            completed.error().reason += "; rolling back: " + back.error().reason;
    }
    if (!completed) {
        // Rolled back, the staged tree and the emptied previous folder are spent; a journal still
        // there is for recovery, which needs both.
        if (!entry_exists(root / JOURNAL_FILE_NAME)) {
            tidy(context, staging);
            tidy(context, previous);
        }
        return completed;
    }
    context.log("replaced " + text(game) + " through the journal");
    tidy(context, previous);
    tidy(context, staging);
    context.mark("previous-removed");
    return {};
}

RecoveryOutcome recover_at_startup(const fs::path& executable) {
    try {
        const fs::path game = executable.lexically_normal().parent_path();
        if (!platform::same_file_name(game.filename(), name_path(GAME_FOLDER_NAME))) return {};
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
