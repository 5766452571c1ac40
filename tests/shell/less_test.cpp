// less: pages of 20 lines, the prompt and its blanking, the answers.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using test::session;

const std::string PROMPT = "--More-- (Enter/q) ";
// The prompt is 19 columns wide, so 20 spaces between two carriage returns cover it and leave the
// cursor at the start of the line.
const std::string BLANK = "\r" + std::string(20, ' ') + "\r";
const std::string PAUSE = PROMPT + BLANK;

// Both ends are included, and the text is empty when from is greater than to.
std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "line " + std::to_string(i) + "\n";
    return s;
}

// BANNER already ends with the first shell prompt, so expected starts with the output of less and
// ends with the "# " of the prompt after it.
struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> input;  // after the command line
    std::string expected;            // everything after the banner
};

// A failing case is shown by its name, not as the bytes of the record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Less : public ::testing::TestWithParam<Case> {};

TEST_P(Less, PrintsExactlyWhatIsExpected) {
    const Case& c = GetParam();
    test::TempDir root;
    root.file("f", c.file);
    std::vector<std::string> input = {"less f\n"};
    input.insert(input.end(), c.input.begin(), c.input.end());
    test::Run run = test::run_shell(root.str(), input);
    EXPECT_EQ(run.output, test::BANNER + c.expected);
    // The file is closed once however less ends: at the end of the file, on q, or when the console
    // has no more input.
    EXPECT_EQ(run.calls("close").size(), 1u);
}

// The pause comes with the 20th line feed, even if the file ends there, but 19 line feeds and an
// unfinished line bring none. An answer is one read of up to 7 bytes judged by its first: q or Q
// quits, while a space, a letter or an ended console goes on. What is left stays for the next
// read, so "abcdefgq" continues at the first prompt and its q quits at the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, Less,
    ::testing::Values(
        Case{"Empty", "", {}, "# "},
        Case{"FewerThan20Lines", lines(1, 5), {}, lines(1, 5) + "# "},
        Case{"Exactly20Lines", lines(1, 20), {"\n"}, lines(1, 20) + PAUSE + "# "},
        Case{"TwentyLinesWithoutFinalLineFeed", lines(1, 19) + "line 20", {}, lines(1, 19) + "line 20# "},
        Case{"FortyFiveLinesWithEnter", lines(1, 45), {"\n", "\n"},
             lines(1, 20) + PAUSE + lines(21, 40) + PAUSE + lines(41, 45) + "# "},
        Case{"QuitOnFirstPrompt", lines(1, 45), {"q\n"}, lines(1, 20) + PAUSE + "# "},
        Case{"CapitalQQuits", lines(1, 45), {"Q\n"}, lines(1, 20) + PAUSE + "# "},
        Case{"SpaceThenQContinues", lines(1, 25), {" q\n"}, lines(1, 20) + PAUSE + lines(21, 25) + "# "},
        Case{"LongAnswerRestIsTheNextCommandLine", lines(1, 25), {"qqqqqqqhelp\n"},
             lines(1, 20) + PAUSE + "# " + test::HELP_TEXT + "# "},
        Case{"LongAnswerRestAnswersTheNextPrompt", lines(1, 45), {"abcdefgq\n"},
             lines(1, 20) + PAUSE + lines(21, 40) + PAUSE + "# "},
        Case{"EndedConsoleShowsTheWholeFile", lines(1, 45), {},
             lines(1, 20) + PAUSE + lines(21, 40) + PAUSE + lines(41, 45) + "# "},
        Case{"CarriageReturnsAreNotCounted", std::string(30, 'x') + std::string(25, '\r') + lines(1, 19), {},
             std::string(30, 'x') + std::string(25, '\r') + lines(1, 19) + "# "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LessWrites, EveryByteIsItsOwnWriteAndTheAnswerIsOneReadOf7) {
    test::TempDir root;
    root.file("f", lines(1, 20));
    test::Run run = test::run_shell(root.str(), {"less f\n", "abcdefghij\n"});
    size_t one_byte = 0;
    // The banner, the prompts and the blanking go out in longer writes, so the writes of length 1
    // are the file's bytes: 9 lines of 7 and 11 of 8, 151 in all.
    for (const auto& w : run.calls("write")) one_byte += w.args[2] == 1;
    EXPECT_EQ(one_byte, lines(1, 20).size());
    // The order is the command line, the file's data, the answer, the read that finds the file's
    // end, then the next command line.
    auto reads = run.calls("read");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[2].args[0], 0u);
    EXPECT_EQ(reads[2].args[2], 7u);
    EXPECT_EQ(reads[2].data, "abcdefg");
    EXPECT_EQ(reads[4].data, "hij\n");  // the loop's next line
}

TEST(LessDevices, RandomBytesAreShownRawAndTheirLineFeedsCount) {
    test::TempDir root, host;
    // The 20th line feed ends the page at byte 23. The q then quits, so "tail" must not appear,
    // and unlike cat there is no hex dump.
    std::string bytes = std::string(3, 'r') + std::string(20, '\n') + "tail";
    host.file("source", bytes);
    hk::RunConfig options = test::config();
    options.random_source = host.str() + "/source";
    test::Run run = test::run_shell(root.str(), {"less /dev/urandom\n", "q\n"}, options);
    EXPECT_EQ(run.output, session({std::string(3, 'r') + std::string(20, '\n') + PAUSE}));
}

TEST(LessFailures, AreReportedWithTheKernelsResult) {
    test::TempDir root;
    root.file("f", "x\n");
    // The usage error and the failed open happen before any file data is read; the injected EIO
    // hits the first read of the file, on descriptor 2, and shows as -5.
    const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
        {"less", {}, "less: usage: less <path>\n"},
        {"less missing", {}, "less open failed: -2\n"},
        {"less f", {"read:fd=2:error=EIO"}, "less read failed: -5\n"},
    };
    for (const auto& [line, faults, expected] : cases) {
        hk::RunConfig options = test::config();
        options.injections = test::injections(faults);
        test::Run run = test::run_shell(root.str(), {line + "\n"}, options);
        EXPECT_EQ(run.output, session({expected})) << line;
    }
}

}  // namespace
