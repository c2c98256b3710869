// The note that carries why a delta was refused from the launcher to the updater's log.
#include "framework/refusal_note.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace zorvan::framework_test {
namespace {

using namespace framework;

struct LineCase {
    const char* name;
    std::string reason;
    std::string line;
};

// Each control character becomes one space, so a final \r leaves a trailing blank. Within a URL
// the text from ? or # up to the next blank or quote is dropped, while a ? elsewhere stays. In the
// last row the two-byte letter would end one byte past the limit, so it goes as a whole and the
// line ends one byte short of it.
const LineCase LINES[] = {
    {"ControlCharactersBecomeSpaces", "cannot open\nthe delta:\tdamaged\r",
     "cannot open the delta: damaged "},
    {"QueryDropped", "download: GET https://cdn.example/d.nupkg?token=s3cret&x=1 failed: 403",
     "download: GET https://cdn.example/d.nupkg failed: 403"},
    {"FragmentDropped", "at https://cdn.example/d.nupkg#part refused",
     "at https://cdn.example/d.nupkg refused"},
    {"QuotedUrlEndsAtItsQuote", "\"https://a.example/x?k=v\" said no?", "\"https://a.example/x\" said no?"},
    {"QueryAfterALineBreak", "https://a.example/x\n?not-a-query", "https://a.example/x ?not-a-query"},
    {"QuestionMarkOutsideAUrlStays", "delta 2 of 3: why? the rebuilt package differs",
     "delta 2 of 3: why? the rebuilt package differs"},
    {"CutToTheLimit", std::string(600, 'a'), std::string(REFUSAL_LINE_LIMIT, 'a')},
    {"NeverCutInsideAUtf8Sequence", std::string(REFUSAL_LINE_LIMIT - 1, 'a') + "\xC3\xA9" + "tail",
     std::string(REFUSAL_LINE_LIMIT - 1, 'a')},
};

class RefusalLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RefusalLine, IsOneBoundedLineWithoutQueries) {
    EXPECT_EQ(refusal_line(GetParam().reason), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Reasons, RefusalLine, ::testing::ValuesIn(LINES),
                         [](const auto& info) { return info.param.name; });

TEST(RefusalNote, TakenOnceAndEachAttemptReplacesTheLast) {
    TempDir packages;
    const fs::path note = packages.path() / DELTA_REFUSED_FILE_NAME;
    // Without a note the answer is an empty list.
    EXPECT_TRUE(take_delta_refusals(packages.path()).empty());

    // A false result means the note was written.
    ASSERT_FALSE(leave_delta_refusals(packages.path(), {"an older reason"}));
    // Replaces the note from the call above, so "an older reason" must not come back; the line
    // break inside the first reason becomes a space, which keeps one reason to one line.
    ASSERT_FALSE(leave_delta_refusals(packages.path(), {"delta 1 of 2: bad\nheader", "second"}));
    EXPECT_EQ(take_delta_refusals(packages.path()),
              (std::vector<std::string>{"delta 1 of 2: bad header", "second"}));
    // Taking the note removes it, which is why the second take finds nothing.
    EXPECT_FALSE(fs::exists(note));
    EXPECT_TRUE(take_delta_refusals(packages.path()).empty());

    ASSERT_FALSE(leave_delta_refusals(packages.path(), {"stale"}));
    clear_delta_refusals(packages.path());
    EXPECT_FALSE(fs::exists(note));
}

// Anyone who can write the packages folder can write the note: what reaches the log stays bounded.
TEST(RefusalNote, AnOversizedNoteGivesBoundedLines) {
    TempDir packages;
    std::string content;
    // About 200 KB: 100 lines of 2000 letters and a terminal escape sequence, each followed by an
    // empty line. It is written directly, so no limit has been applied before the note is read.
    for (int i = 0; i < 100; ++i) content += std::string(2000, 'x') + "\x1b[2J\n\n";
    write_file(packages.path() / DELTA_REFUSED_FILE_NAME, content);
    const std::vector<std::string> lines = take_delta_refusals(packages.path());
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), REFUSAL_LINES);
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), REFUSAL_LINE_LIMIT);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
    // The note goes even when its content was cut.
    EXPECT_FALSE(fs::exists(packages.path() / DELTA_REFUSED_FILE_NAME));
}

TEST(RefusalNote, AFolderUnderItsNameIsNeitherReadNorRemoved) {
    TempDir packages;
    fs::create_directories(packages.path() / DELTA_REFUSED_FILE_NAME);
    EXPECT_TRUE(take_delta_refusals(packages.path()).empty());
    EXPECT_TRUE(fs::is_directory(packages.path() / DELTA_REFUSED_FILE_NAME));
}

}  // namespace
}  // namespace zorvan::framework_test
