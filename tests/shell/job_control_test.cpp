// hostkernel as a job of an interactive shell in tmux: started with `&`, stopped,
// continued with `fg` and `bg`, ended by a signal in the background; and its
// terminal while gdb holds the image stopped. bash's `wait` gives a job's status:
// 128 + N when signal N stopped it (149 SIGTTIN, 150 SIGTTOU) or ended it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "tmux.h"

namespace {

using test::hostkernel_command;
using test::lines_read;
using test::Tmux;

// Writes "ready\n" to the console, then spins: an image that never reads.
const std::vector<uint8_t> WRITE_THEN_SPIN = {
    0xb8, 0x01, 0x00, 0x00, 0x00,              // mov $1, %eax: write
    0xbf, 0x01, 0x00, 0x00, 0x00,              // mov $1, %edi
    0x48, 0x8d, 0x35, 0x12, 0x00, 0x00, 0x00,  // lea msg(%rip), %rsi
    0xba, 0x06, 0x00, 0x00, 0x00,              // mov $6, %edx
    0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9,  // r10, r8, r9 zeroed
    0xcd, 0x80,                                // int $0x80
    0xeb, 0xfe,                                // jmp to itself
    'r', 'e', 'a', 'd', 'y', '\n',             // msg
};

class JobControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
        if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
        test::write_code_image(root_.path() / "ready", WRITE_THEN_SPIN);
    }

    // bash with job control and its line editor (readline, which holds the terminal
    // in its own settings at the prompt) at its prompt "$", after stty_options (if
    // any); the terminal's settings noted then.
    void start_shell(const std::string& stty_options = "") {
        tmux_ = std::make_unique<Tmux>("env PS1='$ ' INPUTRC=/dev/null bash --norc --noprofile -i");
        ASSERT_TRUE(tmux_->wait_for_last_line("$")) << tmux_->screen();
        if (!stty_options.empty()) line("stty " + stty_options + "; echo set");
        ASSERT_TRUE(tmux_->wait_for_last_line("$", stty_options.empty() ? "" : "\nset\n")) << tmux_->screen();
        before_ = tmux_->settings();
    }

    // A command line typed at the shell.
    void line(const std::string& text) {
        tmux_->type(text);
        tmux_->keys("Enter");
    }

    // Starts image in the background and waits for it to end or stop; the shell
    // then prints "wait=STATUS".
    void start_in_background(const std::string& image, const std::string& options = "") {
        line("clear; " + hostkernel_command(root_.str(), options, image) + " & wait $!; echo wait=$?");
    }

    // The shell back at its prompt, after text; the screen.
    std::string at_prompt_after(const std::string& text) {
        EXPECT_TRUE(tmux_->wait_for_last_line("$", text)) << tmux_->screen();
        return tmux_->screen();
    }

    // fg, the shell image's prompt drawn again, a command that works, and the
    // shell's power-off: fg's status is 0, and the terminal as it was before.
    void fg_gives_a_working_shell(const std::string& typed_before = "") {
        line("fg; echo fg=$?");
        std::string prompt = typed_before.empty() ? "#" : "# " + typed_before;
        ASSERT_TRUE(tmux_->wait_for_last_line(prompt, "$ fg; echo fg=$?\n")) << tmux_->screen();
        tmux_->type(typed_before.empty() ? "pwd" : "d");
        tmux_->keys("Enter");
        ASSERT_TRUE(tmux_->wait_for_last_line("#", "# pwd\n/\n")) << tmux_->screen();
        tmux_->keys("shutdown Enter");
        std::string s = at_prompt_after("fg=0\n");
        EXPECT_EQ(s.find("pwdpwd"), std::string::npos) << "typed lines echoed twice\n" << s;
        EXPECT_EQ(tmux_->settings(), before_) << "the terminal after the run";
    }

    test::TempDir root_;
    std::unique_ptr<Tmux> tmux_;
    std::string before_;
};

// A run in the background takes no terminal: its output goes out as any program's,
// and it stops where any program would: at a read of the terminal (SIGTTIN), at a
// write under `stty tostop` (SIGTTOU). fg then takes the terminal.
TEST_F(JobControl, ARunStartedInTheBackgroundRunsOnUntilItReadsOrAWriteIsStopped) {
    struct Case {
        const char* name;
        const char* stty;
        const char* image;   // "sh" or "hello"
        const char* status;  // of the wait in the background
        const char* shown;   // what the background run shows meanwhile
    } cases[] = {
        {"an image that writes and powers off", "", "hello", "wait=0", "hello from an image\n"},
        {"the shell, which reads", "", "sh", "wait=149", "VESK_ABI_SHELL_OK\n#\n"},
        {"an image that writes, under tostop", "tostop", "hello", "wait=150", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_shell(c.stty);
        std::string image = std::string(c.image) == "sh" ? test::shell_image() : HELLO_IMAGE;
        start_in_background(image);
        std::string s = at_prompt_after(std::string(c.status) + "\n");
        EXPECT_NE(s.find(c.shown), std::string::npos) << s;
        if (std::string(c.status) == "wait=0") {
            line("jobs; echo listed");
            s = at_prompt_after("\nlisted\n");
            EXPECT_EQ(s.find("Stopped"), std::string::npos) << s;
            EXPECT_EQ(tmux_->settings(), before_);
        } else if (std::string(c.image) == "sh") {
            fg_gives_a_working_shell();
        } else {
            line("fg; echo fg=$?");
            s = at_prompt_after("fg=0\n");
            EXPECT_NE(s.find("hello from an image\nfg=0\n"), std::string::npos) << s;
            EXPECT_EQ(tmux_->settings(), before_);
        }
    }
}

// bg continues a run that stopped at its read in the background, which then
// stops at that read again, as any program; fg then gives its prompt.
TEST_F(JobControl, BgContinuesAReaderWhichStopsAtItsReadAgain) {
    start_shell();
    start_in_background(test::shell_image());
    at_prompt_after("wait=149\n");
    line("bg; wait %%; echo again=$?");
    at_prompt_after("again=149\n");
    fg_gives_a_working_shell();
}

// A run started with `&` alone opens its console while the calling shell's line
// editor holds the terminal in its own settings (no echo, no canonical mode) for
// the next prompt: the run is let go only once that prompt is shown. fg must still
// give the user's settings: typed keys echoed, Enter a line, and the terminal back
// as it was.
TEST_F(JobControl, ARunStartedWhileTheShellEditsItsPromptTakesTheUsersSettingsAtFg) {
    test::TempDir work;
    std::string go = work.str() + "/go";
    start_shell();
    line("clear; (while ! test -e " + go + "; do sleep 0.05; done; exec " + hostkernel_command(root_.str()) + ") &");
    ASSERT_TRUE(tmux_->wait_for_last_line("$", "[1] ")) << tmux_->screen();
    std::ofstream{go};
    ASSERT_TRUE(tmux_->wait_for_text("VESK_ABI_SHELL_OK\n")) << tmux_->screen();
    line("echo shown");  // a prompt of its own line for fg
    at_prompt_after("\nshown\n");
    fg_gives_a_working_shell();
}

// Ctrl-Z and bg move a run to the background: the shell, which reads, stops at its
// read (and fg draws the line typed before again); an image that computes runs on.
TEST_F(JobControl, CtrlZThenBgLetsTheRunGoOnInTheBackground) {
    start_shell();
    line("clear; " + hostkernel_command(root_.str()));
    ASSERT_TRUE(tmux_->wait_for_last_line("#")) << tmux_->screen();
    tmux_->type("pw");
    ASSERT_TRUE(tmux_->wait_for_last_line("# pw")) << tmux_->screen();
    tmux_->keys("C-z");
    at_prompt_after("# pw^Z\n");
    line("bg; wait %%; echo wait=$?");
    at_prompt_after("wait=149\n");
    fg_gives_a_working_shell("pw");

    line("clear; " + hostkernel_command(root_.str(), "", (root_.path() / "ready").string()));
    ASSERT_TRUE(tmux_->wait_for_text("ready\n")) << tmux_->screen();
    tmux_->keys("C-z");
    at_prompt_after("Stopped");
    line("bg; jobs; kill -TERM %%; wait %%; echo wait=$?");
    std::string s = at_prompt_after("wait=143\n");
    EXPECT_NE(s.find("Running"), std::string::npos) << s;
    EXPECT_EQ(tmux_->settings(), before_);
}

// A signal ends a run in the background as in the foreground, with its status,
// and leaves the terminal's settings as they were.
TEST_F(JobControl, ASignalEndsARunInTheBackground) {
    const std::pair<const char*, const char*> signals[] = {{"TERM", "wait=143"}, {"INT", "wait=130"}};
    for (const auto& [signal, status] : signals) {
        SCOPED_TRACE(signal);
        start_shell();
        line("clear; " + hostkernel_command(root_.str(), "", (root_.path() / "ready").string()) + " &");
        ASSERT_TRUE(tmux_->wait_for_text("ready\n")) << tmux_->screen();
        line(std::string("kill -") + signal + " $!; wait $!; echo wait=$?");
        std::string s = at_prompt_after(std::string(status) + "\n");
        EXPECT_EQ(s.find("Stopped"), std::string::npos) << s;
        EXPECT_EQ(tmux_->settings(), before_);
    }
}

bool have_gdb() { return std::system("command -v gdb >/dev/null 2>&1") == 0; }

// hostkernel in tmux, its shell held stopped by gdb (batch mode, in a tmux of its
// own) at the entry of its first console read, until the test makes the file go.
class TerminalUnderGdb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
        if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
        std::string socket = work_.str() + "/gdb.socket";
        work_.dir("root");
        // bash, whatever the user's shell: it goes on after a child that took Ctrl-C's
        // SIGINT and ended by itself, where sh (dash) would end with it.
        hk_ = std::make_unique<Tmux>(
            "bash -c " + test::quoted(hostkernel_command(work_.str() + "/root", "--gdb unix:" + socket +
                                                         " --trace " + trace_) +
                                      "; echo status=$?; sleep 60"));
        ASSERT_TRUE(hk_->wait_for_text("hostkernel: waiting for gdb on")) << hk_->screen();
        std::string gdb = "gdb -batch -nx " + std::string(SHELL_IMAGE_ELF) + " -ex 'target remote " + socket +
                          "' -ex 'catch syscall 0' -ex continue -ex 'echo STOPPED\\n' -ex 'shell while ! test -e " +
                          go_ + "; do sleep 0.05; done' -ex delete -ex detach";
        debugger_ = std::make_unique<Tmux>(gdb + "; echo gdb-ended; sleep 60");
        ASSERT_TRUE(debugger_->wait_for_text("STOPPED")) << debugger_->screen() << hk_->screen();
        ASSERT_TRUE(hk_->wait_for_last_line("#", "VESK_ABI_SHELL_OK\n")) << hk_->screen();
    }
    void TearDown() override { std::ofstream{go_}; }

    test::TempDir work_;
    std::string trace_ = work_.str() + "/trace", go_ = work_.str() + "/go";
    std::unique_ptr<Tmux> hk_, debugger_;
};

// While gdb holds the image stopped, typed keys are edited and echoed as they come,
// as a terminal in canonical mode does, and the line waits for the image's read.
TEST_F(TerminalUnderGdb, KeysTypedWhileTheImageIsStoppedAreEchoedAndReadOnce) {
    // The line end's echo waits for what comes next: here a key that is erased again.
    hk_->keys("xyz C-u lx BSpace s Enter p");
    bool echoed = hk_->wait_for_text("\n# ls\np\n");
    hk_->keys("BSpace");
    echoed = echoed && hk_->wait_for_last_line("# ls");
    std::ofstream{go_};
    EXPECT_TRUE(echoed) << "while stopped:\n" << hk_->screen();
    ASSERT_TRUE(debugger_->wait_for_text("gdb-ended")) << debugger_->screen();
    ASSERT_TRUE(hk_->wait_for_last_line("#", "\ndev\n")) << hk_->screen();
    hk_->keys("shutdown Enter");
    ASSERT_TRUE(hk_->wait_for_text("status=0")) << hk_->screen();
    std::string s = hk_->screen();
    EXPECT_NE(s.find("\n# ls\ndev\n# shutdown\nstatus=0"), std::string::npos) << s;
    EXPECT_EQ(lines_read(trace_), (std::vector<std::string>{R"(ls\n)", R"(shutdown\n)"}));
}

// Ctrl-C while stopped ends the run as ever, after the line typed so far is shown.
TEST_F(TerminalUnderGdb, CtrlCWhileTheImageIsStoppedEndsTheRun) {
    hk_->keys("ls");
    bool echoed = hk_->wait_for_last_line("# ls");
    hk_->keys("C-c");
    ASSERT_TRUE(hk_->wait_for_text("status=130")) << hk_->screen();
    EXPECT_TRUE(echoed) << hk_->screen();
    EXPECT_NE(hk_->screen().find("\n# ls^C\nstatus=130"), std::string::npos) << hk_->screen();
    EXPECT_TRUE(lines_read(trace_).empty());
}

}  // namespace
