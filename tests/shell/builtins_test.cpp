// uname, pwd, cd, clear, mkdir, shutdown, poweroff, help.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

using test::session;

// One shell session: the lines typed, the fault rules in force during it and the complete console
// output. The name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> faults;
    std::string expected;
};

// A failing case is shown by its name, not as the bytes of the record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Builtin : public ::testing::TestWithParam<Case> {
protected:
    // The cases rely on this tree: cd walks through home/guest, etc is the folder that already
    // exists for mkdir, and etc/motd is the file cd must refuse.
    void SetUp() override {
        root_.dir("home/guest");
        root_.file("etc/motd", "hi\n");
    }
    // Each case gets a new fixture and so a new root; a folder made by one mkdir case is not there
    // for the next.
    test::TempDir root_;
};

TEST_P(Builtin, PrintsExactlyWhatIsExpected) {
    const Case& c = GetParam();
    hk::RunConfig options = test::config();
    options.injections = test::injections(c.faults);
    test::Run run = test::run_shell(root_.str(), c.input, options);
    // The whole output is compared, so a stray byte, a missing prompt or an extra message fails
    // the case.
    EXPECT_EQ(run.output, c.expected);
}

const std::string LONG_DIR = std::string(60, 'a') + "/" + std::string(60, 'b');  // "/" + 121 bytes fits
// Built from LONG_DIR, so it must stay below it: globals in one file are initialized in order. The
// lengths are 60 + 1 + 60 = 121 and 121 + 7 = 128.
const std::string TOO_LONG_DIR = LONG_DIR + "/cdefgh";                          // "/" + 128 bytes does not

// session takes one string per typed line, empty for a command that prints nothing. A fault rule
// with when=1 hits the first call only, so the second uname succeeds; a rule without it goes on
// applying, so shutdown and poweroff both fail. The numbers shown are negated Linux errors: -2
// ENOENT, -13 EACCES, -17 EEXIST, -20 ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Cases, Builtin,
    ::testing::Values(
        Case{"Uname", {"uname\n"}, {}, session({"Vesk\n"})},
        Case{"UnameFails", {"uname\n", "uname\n"}, {"uname:when=1:error=EIO"}, session({"uname failed\n", "Vesk\n"})},
        Case{"PwdAtRoot", {"pwd\n"}, {}, session({"/\n"})},
        Case{"CdRelativeAbsoluteAndUp", {"cd home\n", "cd guest\n", "pwd\n", "cd /etc\n", "pwd\n", "cd ..\n", "pwd\n"},
             {}, session({"", "", "/home/guest\n", "", "/etc\n", "", "/\n"})},
        Case{"CdWithoutArgumentGoesToRoot", {"cd /home/guest\n", "cd\n", "pwd\n"}, {}, session({"", "", "/\n"})},
        Case{"CdUpAtRootStaysAtRoot", {"cd ..\n", "pwd\n"}, {}, session({"", "/\n"})},
        Case{"CdMissingKeepsTheOldFolder", {"cd /home\n", "cd nowhere\n", "pwd\n"}, {},
             session({"", "cd failed: -2\n", "/home\n"})},
        Case{"CdToAFile", {"cd /etc/motd\n"}, {}, session({"cd failed: -20\n"})},
        Case{"CdFirstWordWins", {"cd home etc\n", "pwd\n"}, {}, session({"", "/home\n"})},
        Case{"CdRefused", {"cd home\n", "pwd\n"}, {"chdir:error=EACCES"}, session({"cd failed: -13\n", "/\n"})},
        Case{"PwdFails", {"pwd\n"}, {"getcwd:error=ENOENT"}, session({"pwd failed: -2\n"})},
        Case{"PwdZeroIsAFailure", {"pwd\n"}, {"getcwd:retval=0"}, session({"pwd failed: 0\n"})},
        Case{"Clear", {"clear\n"}, {}, session({"\f"})},
        Case{"Help", {"help\n"}, {}, session({test::HELP_TEXT})},
        Case{"MkdirWithoutPath", {"mkdir\n"}, {}, session({"mkdir: usage: mkdir <path>\n"})},
        Case{"MkdirExisting", {"mkdir etc\n"}, {}, session({"mkdir failed: -17\n"})},
        Case{"MkdirMissingParent", {"mkdir a/b\n"}, {}, session({"mkdir failed: -2\n"})},
        Case{"MkdirThenEnter", {"mkdir new\n", "cd new\n", "pwd\n"}, {}, session({"", "", "/new\n"})},
        Case{"MkdirRefused", {"mkdir new\n", "cd new\n"}, {"mkdir:error=EACCES"},
             session({"mkdir failed: -13\n", "cd failed: -2\n"})},
        Case{"ShutdownReturns", {"shutdown\n", "poweroff\n", "help\n"}, {"reboot:error=EPERM"},
             session({"shutdown failed\n", "shutdown failed\n", test::HELP_TEXT})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pwd, PathOfMoreThan127BytesFailsWithTheKernelsResult) {
    test::TempDir root;
    root.dir(TOO_LONG_DIR);
    // The deep folder is entered in two steps, with a pwd after each. The first prints its 122
    // characters; the second cd also succeeds silently, so only pwd fails, with -34, ERANGE.
    test::Run run = test::run_shell(root.str(), {"cd " + LONG_DIR + "\n", "pwd\n", "cd cdefgh\n", "pwd\n"});
    EXPECT_EQ(run.output, session({"", "/" + LONG_DIR + "\n", "", "pwd failed: -34\n"}));
}

// pwd's buffer holds 128 bytes: a working folder of 127 bytes and its NUL fill it
// exactly; one of 128 is one byte too many (ERANGE, as Linux's getcwd gives).
TEST(Pwd, TheBufferFitsThePathAndItsNulExactly) {
    // The path is split into two names, each entered by its own cd, and only the child's length
    // varies.
    const std::string parent(60, 'p');
    const struct {
        size_t length;   // of the working folder's path, "/" included
        int64_t result;  // getcwd's: the bytes stored, NUL included, or the error
    } cases[] = {{127, 128}, {128, -ERANGE}};
    for (const auto& c : cases) {
        test::TempDir root;
        // The 2 stands for the two slashes, before the parent and before the child. For 127 the
        // child has 127 - 60 - 2 = 65 letters, for 128 it has 66.
        const std::string child(c.length - parent.size() - 2, 'c');
        root.dir(parent + "/" + child);
        test::Run run = test::run_shell(root.str(), {"cd " + parent + "\n", "cd " + child + "\n", "pwd\n"});
        std::string shown = c.result > 0 ? "/" + parent + "/" + child + "\n" : "pwd failed: -34\n";
        EXPECT_EQ(run.output, session({"", "", shown})) << c.length;
        auto calls = run.calls("getcwd");
        ASSERT_EQ(calls.size(), 1u) << c.length;
        // Both cases are built around this size; if the shell's buffer changes, the lengths above
        // must change with it.
        EXPECT_EQ(calls[0].args[1], 128u);
        EXPECT_EQ(calls[0].ret, c.result) << c.length;
    }
}

TEST(Shutdown, BothWordsPowerOffWithTheLinuxRebootWords) {
    for (const char* word : {"shutdown\n", "poweroff\n"}) {
        test::TempDir root;
        test::Run run = test::run_shell(root.str(), {word, "help\n"});
        EXPECT_EQ(run.result.outcome, hk::Outcome::PoweredOff) << word;
        EXPECT_EQ(run.status(), 0);
        // The help line typed after the word gets no answer, which shows that the shell did not go
        // on after the power-off.
        EXPECT_EQ(run.output, test::BANNER);
        auto calls = run.calls("reboot");
        ASSERT_EQ(calls.size(), 1u);
        // Linux's reboot takes two magic numbers and then the command, here power off. The
        // remaining registers must be 0.
        EXPECT_EQ(calls[0].args, (std::array<uint64_t, 6>{0xfee1dead, 672274793, 0x4321fedc, 0, 0, 0}));
    }
}

TEST(Clear, WritesOneFormFeedInOneCall) {
    test::TempDir root;
    test::Run run = test::run_shell(root.str(), {"clear\n"});
    auto writes = run.calls("write");
    ASSERT_EQ(writes.size(), 5u);  // two marker lines, prompt, form feed, prompt
    EXPECT_EQ(writes[3].data, "\f");
}

TEST(Help, WritesItsTwoLinesInTwoCalls) {
    test::TempDir root;
    test::Run run = test::run_shell(root.str(), {"help\n"});
    auto writes = run.calls("write");
    ASSERT_EQ(writes.size(), 6u);
    // Writes 0 to 2 are the two marker lines and the prompt, so the command's own output starts at
    // index 3; the sixth write is the next prompt.
    EXPECT_EQ(writes[3].data, "commands: uname ls cd clear mkdir cat less shutdown pwd help\n");
    EXPECT_EQ(writes[4].data, "ls flags: -a -A -l -h\n");
}

TEST(Mkdir, CreatesTheFolderWithMode0755InTheWorkingDirectory) {
    test::TempDir root;
    root.dir("tmp");
    test::Run run = test::run_shell(root.str(), {"cd tmp\n", "mkdir made\n"});
    // Looked up on the host under tmp, so a folder made at the root instead of the working
    // directory fails.
    EXPECT_TRUE(test::fs::is_directory(root.path() / "tmp/made"));
    auto calls = run.calls("mkdirat");
    ASSERT_EQ(calls.size(), 1u);
    // The path pointer is compared with itself because its address is not fixed; the other five
    // registers are checked. The first, AT_FDCWD, makes the path relative to the working
    // directory.
    EXPECT_EQ(calls[0].args, (std::array<uint64_t, 6>{0xffffffffffffff9cULL, calls[0].args[1], 0755, 0, 0, 0}));
}

// The image's kernel has no umask: whatever hostkernel's own, the folder gets 0755.
TEST(Mkdir, TheModeMadeIsTheModeAskedWhateverTheHostsUmask) {
    // Only 077 would alter the mode, turning 0755 into 0700 if it were applied. 022 clears bits
    // that 0755 does not have, and 0 clears none.
    for (mode_t host_umask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        test::TempDir root;
        mode_t saved = umask(host_umask);
        test::Run run = test::run_shell(root.str(), {"mkdir made\n"});
        // The umask belongs to the whole process, so it is put back before the ASSERT below can
        // leave the test early.
        umask(saved);
        struct stat st {};
        ASSERT_EQ(stat((root.path() / "made").c_str(), &st), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so an
        // unexpected special bit fails too.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "umask " << std::oct << host_umask;
    }
}

}  // namespace
