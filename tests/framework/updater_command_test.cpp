/*
 * Checks how the updater's argument list becomes one of three commands: apply, recover or help.
 * Each accepted line is parsed and its variant opened with std::get, which throws if another
 * command came out. Refused lines each carry a flaw, and a complete line is parsed beside them as
 * the control.
 */
#include <gtest/gtest.h>

#include "updater/command.hpp"
#include "updater/extract.hpp"

namespace zorvan::updater {
namespace {

using Args = std::vector<std::string>;

TEST(UpdaterCommandLine, ReadsWhatTheFrameworkWrites) {
    auto command = parse_command_line({"apply", "--package", "/r/packages/p.nupkg", "--waitPid", "932",
                                       "--silent", "--root", "/r", "--packageDir", "/r/packages"});
    // Stops the test with the parser's message, as the next line dereferences the result.
    ASSERT_TRUE(command) << command.error();
    const auto& apply = std::get<ApplyCommand>(*command);
    EXPECT_EQ(apply.package, "/r/packages/p.nupkg");
    EXPECT_EQ(apply.wait_pid, 932);
    EXPECT_TRUE(apply.silent);
    // An apply restarts the program unless --norestart is given.
    EXPECT_TRUE(apply.restart);
    EXPECT_EQ(apply.root, "/r");
    EXPECT_EQ(apply.packages_folder, "/r/packages");
    EXPECT_TRUE(apply.restart_arguments.empty());
}

TEST(UpdaterCommandLine, OptionalPartsAndRestartArguments) {
    // The options come in another order than above, which must not matter. After "--" everything
    // belongs to the restarted program: that --silent does not silence the updater, and the empty
    // argument is kept.
    auto command = parse_command_line({"apply", "--root", "/r", "--norestart", "--package", "p",
                                       "--packageDir", "d", "--", "--silent", "", "x y"});
    ASSERT_TRUE(command) << command.error();
    const auto& apply = std::get<ApplyCommand>(*command);
    EXPECT_FALSE(apply.wait_pid);
    EXPECT_FALSE(apply.silent);
    EXPECT_FALSE(apply.restart);
    EXPECT_EQ(apply.restart_arguments, (Args{"--silent", "", "x y"}));
}

TEST(UpdaterCommandLine, HelpAndRecover) {
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(*parse_command_line({"--help"})));
    auto recover = parse_command_line({"recover", "--root", "/r"});
    ASSERT_TRUE(recover);
    EXPECT_EQ(std::get<RecoverCommand>(*recover).root, "/r");
    // The default is the reverse of apply's: a recovery restarts nothing unless --restart asks for
    // it.
    EXPECT_FALSE(std::get<RecoverCommand>(*recover).restart);
    EXPECT_FALSE(std::get<RecoverCommand>(*recover).wait_pid);

    // What a launcher writes when it hands its recovery over.
    auto handed = parse_command_line(
        {"recover", "--root", "/r", "--waitPid", "36", "--silent", "--restart", "--", "--silent", "a b"});
    ASSERT_TRUE(handed) << handed.error();
    const auto& command = std::get<RecoverCommand>(*handed);
    EXPECT_EQ(command.wait_pid, 36);
    EXPECT_TRUE(command.silent);
    EXPECT_TRUE(command.restart);
    EXPECT_EQ(command.restart_arguments, (Args{"--silent", "a b"}));
}

TEST(UpdaterCommandLine, RefusesBadCommandLines) {
    // Complete and valid; it is parsed at the end to show that the refusals come from the flaws
    // and not from the options they share.
    const Args full = {"apply", "--package", "p", "--root", "r", "--packageDir", "d"};
    // Refused are missing required options, a missing or empty value, repeated and unknown
    // options, and an option of the other command. A process id must be a whole positive number
    // that fits its type, so 0, -5, 12x and the row of nines fail. Arguments after "--" are
    // refused for a recover without --restart, since nothing would receive them.
    for (const Args& args :
         {Args{},
          Args{"apply"},
          Args{"install", "--package", "p"},
          Args{"--help", "x"},
          Args{"apply", "--package", "p", "--root", "r"},
          Args{"apply", "--package", "p", "--packageDir", "d"},
          Args{"apply", "--root", "r", "--packageDir", "d"},
          Args{"apply", "--package"},
          Args{"apply", "--package", "", "--root", "r", "--packageDir", "d"},
          Args{"apply", "--package", "p", "--package", "q", "--root", "r", "--packageDir", "d"},
          Args{"apply", "--package", "p", "--root", "r", "--packageDir", "d", "--bogus"},
          Args{"apply", "--package", "p", "--root", "r", "--packageDir", "d", "--waitPid", "0"},
          Args{"apply", "--package", "p", "--root", "r", "--packageDir", "d", "--waitPid", "-5"},
          Args{"apply", "--package", "p", "--root", "r", "--packageDir", "d", "--waitPid", "12x"},
          Args{"apply", "--package", "p", "--root", "r", "--packageDir", "d", "--waitPid",
               "99999999999999999999"},
          Args{"recover"},
          Args{"recover", "--root", "r", "--package", "p"},
          Args{"recover", "--root", "r", "--waitPid", "0"},
          Args{"recover", "--root", "r", "--", "x"},
          Args{"recover", "--root", "r", "--restart", "--restart"}}) {
        auto command = parse_command_line(args);
        EXPECT_FALSE(command) << ::testing::PrintToString(args);
    }
    EXPECT_TRUE(parse_command_line(full));
}

}  // namespace
}  // namespace zorvan::updater
