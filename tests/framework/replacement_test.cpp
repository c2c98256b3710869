// The replacement of the game folder and its journal, without servers or the updater binary: a step
// failing or the process killed at each named point, forged journals, the player's links, names
// beyond ASCII and leftovers that cannot be removed.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <map>
#include <stdexcept>

#include "framework/replacement.hpp"
#include "helpers.hpp"
#include "leftovers.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework_test {
namespace {

using framework::ReplaceOptions;
using Tree = std::map<std::string, std::string>;  // generic path -> content

// Launchers are the executables; everything else plain files.
void write_tree(const fs::path& folder, const Tree& tree) {
    fs::create_directories(folder);
    // Entries such as data/level1.txt lie in folders not made yet, so write_file has to create the
    // parents. The last argument marks content that starts with #! as executable.
    for (const auto& [name, content] : tree) write_file(folder / name, content, content.starts_with("#!"));
}

// Overlaps NEW_TREE by design of the names: some are in both with other content, some in one
// alone, and data is in both with different entries. A mixture of the two trees therefore equals
// neither. The new tree has no saves, so a finished replacement leaves none.
const Tree OLD_TREE = {{"install.json", "old record"},
                       {"Zorvan", "#!old launcher"},
                       {"ZorvanGame.exe", "old game"},
                       {"old-only.txt", "only in the old tree"},
                       {"data/level1.txt", "old level"},
                       {"data/old-only.txt", "old"},
                       {"saves/slot1", "old save"}};
const Tree NEW_TREE = {{"install.json", "new record"},
                       {"Zorvan", "#!new launcher"},
                       {"ZorvanGame.exe", "new game"},
                       {"new-only.txt", "only in the new tree"},
                       {"data/level1.txt", "new level"},
                       {"data/deeper/level2.txt", "new level 2"},
                       {"shaders/basic.glsl", "new shader"}};

// Every entry below `folder` with its kind, mode and content or link target, links never followed;
// readable when two differ.
std::string describe(const fs::path& folder) {
    // A word of its own, because an empty folder gives an empty string and the two must not
    // compare equal.
    if (!fs::exists(fs::symlink_status(folder))) return "missing";
    std::vector<std::string> lines;
    // By default the iterator does not descend into linked folders, so a link is one entry and its
    // target's content stays out.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        // Paths relative to the folder let trees in different places compare equal. The mode is
        // printed in decimal: 0755 appears as 493.
        std::string line = it->path().lexically_relative(folder).generic_string() + " " +
                           std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status))
            line += " link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line += " folder";
        else
            line += " file " + read_file_or_empty(it->path());
        lines.push_back(line);
    }
    // Directory iteration has no fixed order, so without sorting two equal trees could give
    // different texts.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// Picks the value of use_journal in the options: set for journal, cleared for exchange.
enum class Road { exchange, journal };

// An installation root holding OLD as game/ and NEW staged, with what each must end as.
struct Installation {
    // Has to stay the first member, since root is initialised from it and members are initialised
    // in declaration order.
    TempDir temp;
    fs::path root = temp.path() / "root";
    fs::path game = root / "game";
    fs::path staging = root / ".staging-t";
    // A test with other file names sets this before it calls replace().
    std::string launcher = "Zorvan";
    // Texts from describe(), to be compared with what describe() gives for the game folder.
    std::string old_tree, new_tree;
    std::vector<std::string> log;

    // The callback adds what the player put into the game folder. It runs on the game folder and
    // on both expected copies but not on staging, so whatever it adds is expected to survive the
    // replacement.
    Installation(const Tree& old_files = OLD_TREE, const Tree& new_files = NEW_TREE,
                 const std::function<void(const fs::path& game)>& also = {}) {
        // The expected trees are real copies beside the root, written by the same code, so their
        // modes match and no replacement touches them.
        const fs::path expected_old = temp.path() / "expected-old";
        const fs::path expected_new = temp.path() / "expected-new";
        for (const fs::path& folder : {game, expected_old}) {
            write_tree(folder, old_files);
            if (also) also(folder);
        }
        write_tree(staging, new_files);
        write_tree(expected_new, new_files);
        if (also) also(expected_new);
        old_tree = describe(expected_old);
        new_tree = describe(expected_new);
    }

    ReplaceOptions options(Road road, std::function<void(std::string_view)> checkpoint = {}) {
        ReplaceOptions options;
        options.use_journal = road == Road::journal;
        // Captures this, so the options may be used only while this object is alive and in place.
        options.log = [this](std::string_view line) { log.emplace_back(line); };
        options.checkpoint = std::move(checkpoint);
        return options;
    }

    // A successful run uses up the staging folder, so a second call needs it written again. The
    // one launcher name fills both name arguments.
    std::expected<void, framework::ReplaceError> replace(const ReplaceOptions& options) {
        return framework::replace_game_folder(root, staging, launcher, launcher, options);
    }

    bool logged(std::string_view part) const {
        for (const std::string& line : log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all_log() const {
        std::string all;
        for (const std::string& line : log) all += line + "\n";
        return all;
    }
};

std::string road_name(Road road) {
    return road == Road::journal ? "journal" : "exchange";
}

// The points one uninterrupted replacement passes, in order.
std::vector<std::string> points_of(Road road) {
    Installation inst;
    std::vector<std::string> points;
    // Runs on an installation of its own. Callers rely on a later run of the same road passing the
    // same points, so that an index in this list picks the same step there.
    auto replaced = inst.replace(inst.options(road, [&](std::string_view name) { points.emplace_back(name); }));
    // The message is evaluated only when the check fails, so error() is not read on a success.
    EXPECT_TRUE(replaced) << replaced.error().reason;
    EXPECT_EQ(describe(inst.game), inst.new_tree);
    return points;
}

// Throws at the n-th point reached (1-based), and once more at the first point of a roll-back when
// asked to, as a refused rename would fail the step there.
struct Fault {
    int at;
    bool in_roll_back;
    // Counts the points of a roll-back too, so after the first throw it has moved past `at` and
    // that throw is not repeated.
    int reached = 0;
    // Tells the test whether the second throw happened, and with it whether a journal should be
    // left behind.
    bool rolled_back_failed = false;

    void operator()(std::string_view name) {
        // Counting before comparing makes the first point number 1.
        if (++reached == at) throw std::runtime_error("injected");
        if (in_roll_back && !rolled_back_failed && name.starts_with("phase-back")) {
            rolled_back_failed = true;
            throw std::runtime_error("injected in the roll-back");
        }
    }
};

TEST(Replacement, AStepFailingAtEachPointEndsInExactlyTheOldOrTheNewTree) {
    const std::vector<std::string> points = points_of(Road::journal);
    // The loop below would pass on an empty list, so a minimum number of points is required first.
    ASSERT_GE(points.size(), 8u);
    // Until the new launcher is in place a failure rolls back; from then on the replacement goes forward.
    bool launcher_in = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Updated before the run is judged: a failure at launcher-replaced itself already counts
        // as past the turning point, and the flag stays set for the points after it.
        launcher_in = launcher_in || points[i] == "launcher-replaced";
        // At these two points the new tree is complete, so a throw there must not turn the
        // replacement into a failure.
        const bool done = points[i] == "journal-removed" || points[i] == "previous-removed";
        for (bool in_roll_back : {false, true}) {
            SCOPED_TRACE(points[i] + " (point " + std::to_string(i + 1) + ")" +
                         (in_roll_back ? ", failing in the roll-back too" : ""));
            Installation inst;
            Fault fault{int(i) + 1, in_roll_back};
            // std::function would copy the fault; the reference keeps the counters in this object,
            // where rolled_back_failed is read afterwards.
            auto replaced = inst.replace(inst.options(Road::journal, std::ref(fault)));
            if (done) {
                EXPECT_TRUE(replaced) << replaced.error().reason;
                EXPECT_EQ(describe(inst.game), inst.new_tree);
            } else if (!launcher_in) {
                ASSERT_FALSE(replaced);
                EXPECT_NE(replaced.error().reason.find("injected"), std::string::npos) << replaced.error().reason;
                // A roll-back cut off leaves its journal; recovery finishes it.
                EXPECT_EQ(fs::exists(inst.root / ".updater-journal"), fault.rolled_back_failed);
                // Also called when the roll-back was completed and no journal is left; recovery
                // must then succeed and leave the old tree as it is.
                ASSERT_TRUE(framework::recover_installation(inst.root));
                EXPECT_EQ(describe(inst.game), inst.old_tree) << inst.all_log();
            } else {
                ASSERT_FALSE(replaced);
                // The call reports the failure but keeps the journal, from which recovery carries
                // on to the new tree.
                EXPECT_TRUE(fs::exists(inst.root / ".updater-journal"));
                ASSERT_TRUE(framework::recover_installation(inst.root));
                EXPECT_EQ(describe(inst.game), inst.new_tree) << inst.all_log();
            }
            EXPECT_EQ(test::leftovers(inst.root), std::vector<std::string>{});
        }
    }
}

// The child stops dead at the n-th point: nothing after it runs, as with a kill.
TEST(Replacement, AKillAtEachPointIsCompletedOrRolledBackByRecovery) {
    for (Road road : {Road::exchange, Road::journal}) {
        const std::vector<std::string> points = points_of(road);
        ASSERT_FALSE(points.empty());
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(road_name(road) + " " + points[i] + " (point " + std::to_string(i + 1) + ")");
            Installation inst;
            // Forked after the installation is built, so both processes know the same paths while
            // the parent keeps the folder.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int reached = 0;
                const int stop = int(i) + 1;
                inst.replace(inst.options(road, [&](std::string_view) {
                    // _exit runs no destructors, so the child's copy of TempDir does not delete
                    // the tree that the parent is about to inspect.
                    if (++reached == stop) _exit(0);
                }));
                // Reached when the replacement ended before the chosen point; the status 1 makes
                // the parent's check fail.
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the point was not reached";
            // The parent took no part in the replacement, so recovery has only what is on disk to
            // go by.
            auto recovered = framework::recover_installation(inst.root);
            ASSERT_TRUE(recovered) << recovered.error().reason;
            const std::string hash = describe(inst.game);
            // Either complete tree will do, since the point of the kill decides the direction; a
            // mixture fails. The string is the full text from describe().
            EXPECT_TRUE(hash == inst.old_tree || hash == inst.new_tree);
            EXPECT_EQ(test::leftovers(inst.root), std::vector<std::string>{});
        }
    }
}

// Whatever a journal says, only our own folders in the root and plain launcher names are acted on.
TEST(Replacement, AJournalNamingAnythingOutsideTheRootIsRefusedAndNothingMoves) {
    struct Case {
        std::string name;
        std::string journal;
        // True for the control row alone, which shows that the text built here is a readable
        // journal and that the other rows fail for what they change.
        bool accepted = false;
    };
    // Builds the five lines in the expected order; a row replaces single values, or adds to or
    // cuts the finished text.
    auto journal = [](std::string staging, std::string previous, std::string kept, std::string launcher,
                      std::string phase = "in") {
        return "staging " + staging + "\nprevious " + previous + "\nkept " + kept + "\nlauncher " + launcher +
               "\nphase " + phase + "\n";
    };
    // The cut at 40 characters falls on a line end: "staging .staging-t" takes 19 with its line
    // break and "previous .previous-t" takes 21. What remains is two whole lines with kept,
    // launcher and phase missing, so complete lines alone do not make a journal.
    const std::vector<Case> cases = {
        {"ours, as a control", journal(".staging-t", ".previous-t", "Zorvan", "Zorvan", "back-out"), true},
        {"staging in the parent", journal("../outside", ".previous-t", "Zorvan", "Zorvan")},
        {"staging through a separator", journal(".staging-t/../../outside", ".previous-t", "Zorvan", "Zorvan")},
        {"staging through a backslash", journal(".staging-t\\..\\..\\outside", ".previous-t", "Zorvan", "Zorvan")},
        {"staging absolute", journal("/tmp", ".previous-t", "Zorvan", "Zorvan")},
        {"staging of another prefix", journal("outside", ".previous-t", "Zorvan", "Zorvan")},
        {"staging with dots for a suffix", journal(".staging-..", ".previous-t", "Zorvan", "Zorvan")},
        {"staging with no suffix", journal(".staging-", ".previous-t", "Zorvan", "Zorvan")},
        {"previous named as staging", journal(".staging-t", ".staging-u", "Zorvan", "Zorvan", "back-out")},
        {"previous in the parent", journal(".staging-t", "..", "Zorvan", "Zorvan", "back-out")},
        {"previous absolute", journal(".staging-t", "/tmp", "Zorvan", "Zorvan", "back-out")},
        {"kept up and out", journal(".staging-t", ".previous-t", "../../outside/file.txt", "Zorvan")},
        {"kept in a subfolder", journal(".staging-t", ".previous-t", "data/level1.txt", "Zorvan")},
        {"kept as the parent", journal(".staging-t", ".previous-t", "..", "Zorvan")},
        {"launcher absolute", journal(".staging-t", ".previous-t", "Zorvan", "/etc/passwd")},
        {"launcher with a drive", journal(".staging-t", ".previous-t", "Zorvan", "C:Zorvan")},
        {"launcher with a NUL", journal(".staging-t", ".previous-t", "Zorvan", std::string("Zor\0van", 7))},
        {"launcher empty", journal(".staging-t", ".previous-t", "Zorvan", "")},
        {"unknown phase", journal(".staging-t", ".previous-t", "Zorvan", "Zorvan", "sideways")},
        {"an extra line", journal(".staging-t", ".previous-t", "Zorvan", "Zorvan") + "target /etc\n"},
        {"a key twice", journal(".staging-t", ".previous-t", "Zorvan", "Zorvan") + "staging ../outside\n"},
        {"cut off", journal(".staging-t", ".previous-t", "Zorvan", "Zorvan").substr(0, 40)},
        {"no phase", "staging .staging-t\nprevious .previous-t\nkept Zorvan\nlauncher Zorvan\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        // The folders that the forged names lead to really exist, so acting on such a name would
        // change the description taken below.
        write_tree(inst.temp.path() / "outside", {{"file.txt", "the player's"}, {"deep/other.txt", "also"}});
        write_tree(inst.root / ".previous-t", {{"kept.txt", "previous"}});
        write_tree(inst.root / ".staging-u", {{"kept.txt", "staging"}});
        write_file(inst.root / ".updater-journal", c.journal);
        // Covers the whole temporary folder, with the outside folder and the journal in it, so a
        // refused journal has to stay where it is too.
        const std::string before = describe(inst.temp.path());
        auto recovered = framework::recover_installation(inst.root);
        if (c.accepted) {
            ASSERT_TRUE(recovered) << recovered.error().reason;
            // The control has to change something, or the unchanged trees of the other rows would
            // prove nothing.
            EXPECT_NE(describe(inst.temp.path()), before);
            continue;
        }
        ASSERT_FALSE(recovered);
        // The refusal has to come from reading the journal, not from a later step that happened to
        // fail.
        EXPECT_NE(recovered.error().reason.find("cannot be read"), std::string::npos) << recovered.error().reason;
        EXPECT_EQ(describe(inst.temp.path()), before);
    }
}

// A link the player made in game/ (mods or saves moved to another drive) points at a folder outside.
TEST(Replacement, ThePlayersLinksAreNeverFollowedAndStayUnlessThePackageHoldsTheirName) {
    enum class Way { exchange, journal, roll_back };
    for (Way way : {Way::exchange, Way::journal, Way::roll_back}) {
        SCOPED_TRACE(way == Way::exchange ? "exchange" : way == Way::journal ? "journal" : "roll-back");
        TempDir outside;
        const fs::path mods = outside.path() / "mods";
        const fs::path shaders = outside.path() / "shader cache";
        write_tree(mods, {{"mod.txt", "a mod"}, {"deep/config.ini", "mod config"}});
        write_tree(shaders, {{"cache.bin", "cached"}});
        const std::string mods_before = describe(mods);
        const std::string shaders_before = describe(shaders);
        // "mods" is the player's alone; the package brings a "shaders" folder of its own.
        Installation inst(OLD_TREE, NEW_TREE, [&](const fs::path& game) { fs::create_directory_symlink(mods, game / "mods"); });
        // Added after the constructor, to the game folder alone, so neither expected text holds
        // this link.
        fs::create_directory_symlink(shaders, inst.game / "shaders");

        const Road road = way == Way::exchange ? Road::exchange : Road::journal;
        // Used for the roll_back case only, which takes the journal road and fails once it reaches
        // moved-in.
        auto fail_moving_in = [](std::string_view name) {
            if (name == "moved-in") throw std::runtime_error("injected");
        };
        auto replaced = inst.replace(way == Way::roll_back ? inst.options(road, fail_moving_in) : inst.options(road));
        EXPECT_EQ(replaced.has_value(), way != Way::roll_back) << inst.all_log();
        // Unchanged descriptions show that nothing was moved, removed or written through either
        // link.
        EXPECT_EQ(describe(mods), mods_before);
        EXPECT_EQ(describe(shaders), shaders_before);
        ASSERT_TRUE(fs::is_symlink(inst.game / "mods"));
        EXPECT_EQ(fs::read_symlink(inst.game / "mods"), mods);
        // The old tree here had its own link as well: it is gone, its target intact.
        EXPECT_EQ(describe(inst.game), way == Way::roll_back ? inst.old_tree : inst.new_tree) << inst.all_log();
        if (way == Way::exchange) {
            EXPECT_TRUE(inst.logged("link")) << inst.all_log();
        }
        EXPECT_EQ(test::leftovers(inst.root), std::vector<std::string>{});
    }
}

TEST(Replacement, NamesBeyondAsciiAtTheTopAndBelowGiveExactlyTheNewTree) {
    // Non-ASCII names occur as files at the top, as folders and below them. The two trees share
    // some of them and the 日本 folder is in the old one alone, so replacing, adding and removing
    // are all covered.
    const Tree old_tree = {{"install.json", "old"},      {"Zörvan", "#!old"},
                           {"Größe.cfg", "old size"},    {"données/é.txt", "old é"},
                           {"données/vieux.txt", "old"}, {"日本/古い.txt", "old"}};
    const Tree new_tree = {{"install.json", "new"},   {"Zörvan", "#!new"},          {"Größe.cfg", "new size"},
                           {"données/é.txt", "new é"}, {"données/ñ/ü.txt", "new ü"}, {"Ünïcode.txt", "new"}};
    for (Road road : {Road::exchange, Road::journal}) {
        SCOPED_TRACE(road_name(road));
        Installation inst(old_tree, new_tree);
        // The default launcher name is in neither of these trees.
        inst.launcher = "Zörvan";
        auto replaced = inst.replace(inst.options(road));
        ASSERT_TRUE(replaced) << replaced.error().reason;
        EXPECT_EQ(describe(inst.game), inst.new_tree) << inst.all_log();
        EXPECT_EQ(test::leftovers(inst.root), std::vector<std::string>{});
    }
}

// The tests run as root, who may remove anything: the refusals below need an ordinary user, so as
// root the body runs in a child that has become "nobody" over a tree it owns. The child's exit status
// says what it found.
constexpr uid_t NOBODY = 65534;

// Does nothing for an ordinary user, who owns the tree already. It has to run after the tree is
// written and before as_ordinary_user. A failed ASSERT ends this helper, not the test that called
// it.
void hand_to_nobody(const fs::path& folder) {
    if (geteuid() != 0) return;
    // lchown changes a link itself and not its target. The folder gets a call of its own because
    // the iterator yields only what is below it.
    ASSERT_EQ(lchown(folder.c_str(), NOBODY, NOBODY), 0);
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(lchown(it->path().c_str(), NOBODY, NOBODY), 0) << it->path();
}

// The body's result travels as an exit status, so it has to lie between 0 and 255. -1 means that
// fork or the wait failed or the child was killed by a signal, and 100 that it could not change
// its user.
int as_ordinary_user(const std::function<int()>& body) {
    if (geteuid() != 0) return body();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The groups have to go first: once setuid has given up root, the process may no longer
        // change them.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(100);
        // Leaves without destructors, so the child does not remove the temporary folder the parent
        // still uses.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A folder whose file cannot be removed: read-only to its owner.
void lock_folder(const fs::path& folder) {
    // The file goes in before the mode changes, since 0500 takes away the right to add entries.
    // Removing one needs write permission on the folder that holds it, so the same mode keeps the
    // file in place.
    write_file(folder / "kept.txt", "cannot be removed");
    fs::permissions(folder, fs::perms(0500), fs::perm_options::replace);
}

TEST(Replacement, LeftoversThatCannotBeRemovedNeverFailALaterReplacement) {
    for (Road road : {Road::exchange, Road::journal}) {
        SCOPED_TRACE(road_name(road));
        Installation inst;
        // Both carry the prefixes of the replacement's own folders, so they look like the remains
        // of an earlier run.
        const fs::path previous = inst.root / ".previous-0";
        const fs::path staging = inst.root / ".staging-0";
        lock_folder(previous / "locked");
        lock_folder(staging / "locked");
        hand_to_nobody(inst.temp.path());
        const int found = as_ordinary_user([&] {
            // The fault is real: this user cannot remove them.
            if (!platform::remove_tree(previous) || !platform::remove_tree(staging)) return 10;
            // The second round shows that folders which stayed through one replacement do not
            // block the next. The round is part of the code: a failed recovery gives 11 + 0 * 10 =
            // 11 at first and 11 + 1 * 10 = 21 the second time.
            for (int round = 0; round < 2; ++round) {
                if (!framework::recover_installation(inst.root, inst.options(road))) return 11 + round * 10;
                write_tree(inst.staging, NEW_TREE);  // extracted after the recovery, as the updater does
                if (auto replaced = inst.replace(inst.options(road)); !replaced) {
                    // A gtest failure recorded in the child would not reach the parent, so the
                    // reason goes to stderr.
                    std::fprintf(stderr, "%s\n", replaced.error().reason.c_str());
                    return 12 + round * 10;
                }
            }
            // Asked inside the body because, as root, the lines are collected in the child's copy
            // of the log and the parent's stays empty.
            return inst.logged("could not remove") ? 0 : 13;
        });
        EXPECT_EQ(found, 0) << "10: removable, 11/21: recovery failed, 12/22: replacement failed, 13: not logged";
        EXPECT_EQ(describe(inst.game), inst.new_tree);
        // Only the two that cannot go are left; each run's own folders went.
        EXPECT_EQ(test::leftovers(inst.root).size(), 2u);
        EXPECT_TRUE(fs::exists(previous / "locked" / "kept.txt"));
        EXPECT_TRUE(fs::exists(staging / "locked" / "kept.txt"));
    }
}

// An entry the system refuses to move (on Windows: a file another program holds) rolls the
// replacement back and is named, so the updater can ask who holds it.
TEST(Replacement, ARefusedMoveRollsBackAndNamesTheEntry) {
    Installation inst;
    // Moving a folder to another parent needs write permission on the folder itself, so with 0500
    // the system refuses to move data while its neighbours can still go.
    fs::permissions(inst.game / "data", fs::perms(0500), fs::perm_options::replace);
    // Described again because inst.old_tree holds the mode from before the change. The owner is
    // not part of the text, so handing the tree over does not matter.
    const std::string old_tree = describe(inst.game);  // with the folder's mode
    hand_to_nobody(inst.temp.path());
    const int found = as_ordinary_user([&] {
        auto replaced = inst.replace(inst.options(Road::journal));
        if (replaced) return 10;
        if (!replaced.error().held()) return 11;
        // The path has to be the entry's place in the game folder, not the place it was being
        // moved to.
        if (replaced.error().path != inst.game / "data") return 12;
        return 0;
    });
    EXPECT_EQ(found, 0) << "10: replaced, 11: not taken for held, 12: another path named";
    // Entries that had moved before the refusal have to be back as well.
    EXPECT_EQ(describe(inst.game), old_tree);
    EXPECT_EQ(test::leftovers(inst.root), std::vector<std::string>{});
    // Gives the owner write permission again, so the folder can be emptied when the temporary
    // folder is removed.
    fs::permissions(inst.game / "data", fs::perms(0755), fs::perm_options::replace);
}

// An entry path of exactly `length` units, in components of at most 200.
fs::path entry_of_length(std::size_t length) {
    fs::path entry;
    while (length > 0) {
        // A remainder of 201 stays whole, because 200 and a separator would leave nothing for a
        // last name. For 1000 units this gives four names of 200, each with its separator, and one
        // of 196: 4 * 201 + 196 = 1000.
        const std::size_t part = length > 201 ? 200 : length;
        entry /= std::string(part, 'x');
        // The separator counts only when another name follows.
        length -= part + (length > part ? 1 : 0);
    }
    return entry;
}

TEST(Replacement, ThePathRoomCheckCountsTheStagedPathAndEachName) {
    TempDir temp;
    const fs::path root = temp.path() / "root";
    const std::size_t limit = platform::path_length_limit();
    // The longest staging name, and the separator before the entry.
    const std::size_t staged_base = platform::native_path_length(root / ".staging-zz") + 1;
    // Checks the helper itself first, since the rows at the limit depend on exact lengths.
    ASSERT_EQ(platform::native_path_length(entry_of_length(1000)), 1000u);
    struct Case {
        std::string name;
        fs::path entry;
        bool fits;
    };
    // Two limits are tested apart. The staged path may be exactly as long as the limit and not one
    // unit longer, and a single name may have 255 units but not 256, however short the whole path
    // is.
    const std::vector<Case> cases = {
        {"short", "data/level1.txt", true},
        {"staged path exactly at the limit", entry_of_length(limit - staged_base), true},
        {"staged path one over", entry_of_length(limit - staged_base + 1), false},
        {"a component of 255", fs::path(std::string(255, 'n')), true},
        {"a component of 256", fs::path("data") / std::string(256, 'n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(framework::check_entry_room(root, c.entry).has_value(), c.fits);
        // The same answer is expected for a package that also holds a short entry, so one entry
        // without room is enough to refuse the package.
        EXPECT_EQ(framework::package_fits_root(root, {"install.json", c.entry}).has_value(), c.fits);
    }
}

}  // namespace
}  // namespace zorvan::framework_test
