// The command loop: start-up, reading, trimming, splitting, dispatch.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using test::HELP_TEXT;
using test::session;

// Unlike the records of the less tests, expected is the whole output, banner included.
struct LoopCase {
    const char* name;
    std::vector<std::string> input;
    hk::ConsoleMode mode;
    std::string expected;
};

// A failing case is shown by its name, not as the bytes of the record.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// The 4 letters and 123 spaces fill one read of 127 bytes exactly, so "uname" arrives with the
// next read and runs as a command of its own.
const std::string LONG_LINE = "help" + std::string(123, ' ') + "uname\n";  // 127 bytes, then the rest

class Loop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loop, PrintsExactlyWhatIsExpected) {
    test::TempDir root;
    const LoopCase& c = GetParam();
    hk::RunConfig options = test::config();
    options.console_mode = c.mode;
    test::Run run = test::run_shell(root.str(), c.input, options);
    EXPECT_EQ(run.output, c.expected);
    // No case types shutdown, so each run must end because the console's input ran out, not by a
    // fault or a power-off.
    EXPECT_EQ(run.result.outcome, hk::Outcome::HangUp) << run.result.report;
}

// In the Raw cases each string arrives as one read, whether it holds two line feeds or none; in
// Line mode a read stops at a line end.
constexpr auto LINE = hk::ConsoleMode::Line;
constexpr auto RAW = hk::ConsoleMode::Raw;

// One read is one command line, cut at its first NUL, carriage return or line feed, and what
// follows the cut in that read is dropped: "help\nuname\n" read raw prints the help alone. Strings
// with a NUL inside give their length, 11 and 7, because a plain literal would stop at the NUL.
// The root is empty, so ls shows just "dev".
INSTANTIATE_TEST_SUITE_P(
    Cases, Loop,
    ::testing::Values(
        LoopCase{"StartUp", {}, LINE, test::BANNER},
        LoopCase{"EmptyLine", {"\n"}, LINE, session({""})},
        LoopCase{"BlankLine", {" \t  \n"}, LINE, session({""})},
        LoopCase{"UnknownWord", {"hello\n"}, LINE, session({"unknown command\n"})},
        LoopCase{"CaseSensitive", {"HELP\n", "Ls\n"}, LINE, session({"unknown command\n", "unknown command\n"})},
        LoopCase{"BlanksAroundWords", {"  \thelp \t \n"}, LINE, session({HELP_TEXT})},
        LoopCase{"TabSeparates", {"help\textra\n"}, LINE, session({HELP_TEXT})},
        LoopCase{"CrLf", {"help\r\n"}, LINE, session({HELP_TEXT})},
        LoopCase{"CarriageReturnEndsTheLine", {"help\runame\n"}, LINE, session({HELP_TEXT})},
        LoopCase{"TwoLinesInOneRead", {"help\nuname\n"}, RAW, session({HELP_TEXT})},
        LoopCase{"LineSplitAcrossReadsIsTwoLines", {"hel", "p\n"}, RAW, session({"unknown command\n", "unknown command\n"})},
        LoopCase{"LongLineRestIsALineOfItsOwn", {LONG_LINE}, LINE, session({HELP_TEXT, "Vesk\n"})},
        LoopCase{"NulEndsTheLine", {std::string("help\0uname\n", 11)}, LINE, session({HELP_TEXT})},
        LoopCase{"NulBeforeFlagsLeavesOneToken", {std::string("ls\0 -l\n", 7)}, LINE, session({"dev\n"})},
        LoopCase{"NoLineEndAtEndOfInput", {"help"}, LINE, session({HELP_TEXT})},
        // The line is what the last read gave, however long the one before it was.
        LoopCase{"ShorterLineKeepsNothingOfTheLongerBefore", {"cat /etc/motd\n", "ls"}, LINE,
                 session({"cat open failed: -2\n", "dev\n"})},
        LoopCase{"ShorterReadKeepsNothingOfTheLongerBefore", {"uname -a\n", "pwd"}, RAW, session({"Vesk\n", "/\n"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopTokens, AtMostSixteenWordsReachTheCommand) {
    test::TempDir root;
    std::string line = "ls";
    // With ls itself this makes 20 words; the limit of 16 keeps ls and x1 to x15, and x16 to x19
    // are dropped without a message.
    for (int i = 1; i <= 19; i++) line += " x" + std::to_string(i);
    test::Run run = test::run_shell(root.str(), {line + "\n"});
    std::string failures;
    for (int i = 1; i <= 15; i++) failures += "ls stat failed: -2\n";  // no separator after a failed operand
    EXPECT_EQ(run.output, session({failures}));
    auto stats = run.calls("newfstatat");
    ASSERT_EQ(stats.size(), 15u);
    // The last path examined shows that the words kept are the first ones and that x15 is whole.
    EXPECT_EQ(stats.back().path, "x15");
}

TEST(LoopReads, EveryLineIsOneReadOf127Bytes) {
    test::TempDir root;
    test::Run run = test::run_shell(root.str(), {"help\n", "\n"});
    auto reads = run.calls("read");
    // Two reads take the two lines, and two more come once the input is used up. The help command
    // itself reads nothing.
    ASSERT_EQ(reads.size(), 4u);
    for (const auto& r : reads) {
        EXPECT_EQ(r.args[0], 0u);
        EXPECT_EQ(r.args[2], 127u);
    }
    // One write per string: banner lines, prompt, the two help lines, prompt, prompt.
    EXPECT_EQ(run.calls("write").size(), 7u);
}

}  // namespace
