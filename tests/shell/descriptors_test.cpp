// The shell holds at most one descriptor beyond 0 and 1 at a time, and none when
// it powers off: every command, the pager waiting with its file open among them,
// passes hostkernel's check of that rule.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Session {
    const char* name;
    std::vector<std::string> input;
    int status;  // 0: powered off with nothing held; 129: input ended midway
};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

std::string repeated(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; i++) s += line;
    return s;
}

class Descriptors : public ::testing::TestWithParam<Session> {};

TEST_P(Descriptors, AtMostOneIsHeldAndNoneAtTheEnd) {
    const Session& s = GetParam();
    test::TempDir root;
    root.file("short", repeated("a\n", 50));  // one read holds more than two pages
    root.file("bytes", repeated("\n", 300));  // lines of one byte
    root.file("etc/motd", "hello\n");
    test::Run r = test::run_shell(root.str(), s.input);
    EXPECT_EQ(r.status(), s.status) << r.result.report;
    EXPECT_EQ(r.result.report, "");
    EXPECT_GT(r.calls("openat").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Descriptors,
    ::testing::Values(
        Session{"pager with two-byte lines", {"less short\n", "\n", "\n", "q\n", "shutdown\n"}, 0},
        Session{"pager with one-byte lines", {"less bytes\n", "\n", "\n", "\n", "\n", "q\n", "less bytes\n",
                                              "q\n", "shutdown\n"}, 0},
        Session{"pager read to the end", {"less short\n", "\n", "\n", "\n", "cat short\n", "shutdown\n"}, 0},
        Session{"every command", {"ls -l /\n", "ls -a /etc\n", "cat /etc/motd\n", "cd /etc\n", "cat motd\n",
                                  "mkdir /made\n", "cat /dev/urandom\n", "less /nope\n", "cat /nope\n",
                                  "shutdown\n"}, 0},
        Session{"input ends while the pager waits", {"less short\n", "\n"}, 129}));

}  // namespace

namespace {

// A close that fails leaves the descriptor held: the next open, or the power-off,
// ends the run as faulted and says which descriptor and when.
TEST(ForgottenDescriptor, ShowsAtTheNextOpenOrAtPowerOff) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"cat /motd\n", "ls /\n", "shutdown\n"}, "descriptor 2 still open at this openat"},
        {{"cat /motd\n", "shutdown\n"}, "descriptor 2 still open at power-off"},
    };
    for (const auto& [input, report] : cases) {
        test::TempDir root;
        root.file("motd", "hello\n");
        hk::RunConfig options = test::config();
        options.injections = test::injections({"close:error=EIO"});
        test::Run r = test::run_shell(root.str(), input, options);
        EXPECT_EQ(r.status(), 126) << report;
        EXPECT_EQ(r.result.report, "hostkernel: image faulted: " + report +
                                       ": the image holds at most one beyond 0 and 1 at a time\n");
    }
}

}  // namespace
