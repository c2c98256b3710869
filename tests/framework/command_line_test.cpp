/*
 * Pins how the launcher's arguments for the updater become one Windows command line. Quoting and
 * joining are compared with exact text and also fed back through the test parser, so a result must
 * both look right and split into the same arguments. The updater tests build the argument list
 * from an ApplyRequest first, and two of them then join it with the program path.
 */
#include "framework/command_line.hpp"

#include <gtest/gtest.h>

#include <random>

#include "windows_command_line.hpp"

namespace zorvan::framework {
namespace {

using test::parse_windows_command_line;

struct QuoteRow {
    std::string argument;
    std::string text;
};

TEST(CommandLine, QuotesOneArgument) {
    const QuoteRow rows[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say\"hi\"", "say\\\"hi\\\""},
        {"a\\b", "a\\b"},
        {"a\\\"b", "a\\\\\\\"b"},
        {"end\\", "end\\"},
        {"C:\\My Games\\", "\"C:\\My Games\\\\\""},
        {"C:\\My Games\\\\", "\"C:\\My Games\\\\\\\\\""},
        {"\"", "\\\""},
        {"\" \"", "\"\\\" \\\"\""},
        {"line\nbreak", "line\nbreak"},
        {"Zorvan \xc3\xa9t\xc3\xa9", "\"Zorvan \xc3\xa9t\xc3\xa9\""},
    };
    for (const QuoteRow& row : rows) {
        auto text = quote_windows_argument(row.argument);
        ASSERT_TRUE(text) << row.argument;
        EXPECT_EQ(*text, row.text) << row.argument;
        // The parser takes the first token as the program, so a dummy "p" puts the argument at
        // index 1.
        auto parsed = parse_windows_command_line("\"p\" " + *text);
        ASSERT_EQ(parsed.size(), 2u) << *text;
        EXPECT_EQ(parsed[1], row.argument) << *text;
    }
}

TEST(CommandLine, RefusesNul) {
    // The explicit lengths keep the bytes after the NUL; a plain literal would end at it and the
    // refusal would go untested.
    EXPECT_FALSE(quote_windows_argument(std::string_view("a\0b", 3)));
    EXPECT_FALSE(build_command_line("C:\\Zorvan\\Updater.exe", {"apply", std::string("x\0y", 3)}));
    EXPECT_FALSE(build_command_line(std::string("C:\\Zor\0van", 10), {"apply"}));
}

TEST(CommandLine, RoundTripsRandomArguments) {
    // The fixed seed repeats the same cases on every run, so a failure can be reproduced.
    std::mt19937 random(20261230);
    // Three of the eight characters are backslashes, which makes runs of them before a quote or at
    // the end of an argument common.
    const std::string alphabet = "ab \t\"\\\\\\";
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> arguments(random() % 5);
        for (std::string& argument : arguments) {
            std::size_t length = random() % 8;
            for (std::size_t i = 0; i < length; ++i) argument += alphabet[random() % alphabet.size()];
        }
        auto text = build_command_line("C:\\Program Files\\Zorvan\\Updater.exe", arguments);
        ASSERT_TRUE(text);
        auto parsed = parse_windows_command_line(*text);
        ASSERT_FALSE(parsed.empty());
        EXPECT_EQ(parsed[0], "C:\\Program Files\\Zorvan\\Updater.exe");
        EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), arguments) << *text;
    }
}

TEST(UpdaterArguments, TheLaunchersTenArguments) {
    ApplyRequest request;
    request.wait_pid = 932;
    auto arguments = build_updater_arguments("C:\\Games\\Zorvan\\packages\\ZorvanTest-1.4.0-full.nupkg",
                                             "C:\\Games\\Zorvan", "C:\\Games\\Zorvan\\packages", request);
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "apply", "--package", "C:\\Games\\Zorvan\\packages\\ZorvanTest-1.4.0-full.nupkg",
                             "--waitPid", "932", "--silent", "--root", "C:\\Games\\Zorvan", "--packageDir",
                             "C:\\Games\\Zorvan\\packages"}));
    auto text = build_command_line("C:\\Games\\Zorvan\\Updater.exe", arguments);
    ASSERT_TRUE(text);
    // The program path is quoted even without spaces, while arguments are quoted only when they
    // need it.
    EXPECT_EQ(*text,
              "\"C:\\Games\\Zorvan\\Updater.exe\" apply --package "
              "C:\\Games\\Zorvan\\packages\\ZorvanTest-1.4.0-full.nupkg "
              "--waitPid 932 --silent --root C:\\Games\\Zorvan --packageDir C:\\Games\\Zorvan\\packages");
    EXPECT_EQ(text->find("--norestart"), std::string::npos);
    EXPECT_EQ(text->find(" -- "), std::string::npos);
}

TEST(UpdaterArguments, PathsWithSpacesArriveUnchanged) {
    ApplyRequest request;
    request.wait_pid = 4;
    // The trailing backslash is deliberate: with the spaces it forces quotes around the root, so
    // it must be doubled before the closing one.
    const std::string root = "C:\\Users\\A B\\My Games\\Zorvan\\";
    auto arguments =
        build_updater_arguments(root + "packages\\Z-1.0.0-full.nupkg", root, root + "packages", request);
    auto text = build_command_line(root + "Updater.exe", arguments);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("--root \"C:\\Users\\A B\\My Games\\Zorvan\\\\\""), std::string::npos) << *text;
    auto parsed = parse_windows_command_line(*text);
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), arguments);
}

// With no wait_pid set, --waitPid is left out. Restart arguments come last, after a bare --, and
// are kept even when restart is false.
TEST(UpdaterArguments, OptionalParts) {
    ApplyRequest request;
    request.silent = false;
    request.restart = false;
    request.restart_arguments = {"--level", "two words"};
    auto arguments = build_updater_arguments("/r/packages/p.nupkg", "/r", "/r/packages", request);
    EXPECT_EQ(arguments,
              (std::vector<std::string>{"apply", "--package", "/r/packages/p.nupkg", "--norestart", "--root",
                                        "/r", "--packageDir", "/r/packages", "--", "--level", "two words"}));
}

}  // namespace
}  // namespace zorvan::framework
