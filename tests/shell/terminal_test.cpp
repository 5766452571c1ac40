// The shell in a real terminal: tmux runs hostkernel, keys are typed with
// send-keys and the screen is read back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "tmux.h"

namespace {

using test::first_child;
using test::first_line_read;
using test::lines_read;
using test::have_tmux;
using test::hostkernel_below;
using test::hostkernel_command;
using test::Tmux;

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
        std::string lines;
        for (int i = 1; i <= 45; i++) lines += "line " + std::to_string(i) + "\n";
        root_.file("f", lines);
        tmux_ = std::make_unique<Tmux>(hostkernel_command(root_.str()) + "; sleep 60", 80, 60);
    }

    Tmux& tmux() { return *tmux_; }
    std::string screen() { return tmux_->screen(); }
    bool wait_for_last_line(const std::string& last, const std::string& also = "") {
        return tmux_->wait_for_last_line(last, also);
    }

    test::TempDir root_;
    std::unique_ptr<Tmux> tmux_;
};

TEST_F(Terminal, PagerBlanksItsPromptAndTheShellPromptComesBack) {
    ASSERT_TRUE(wait_for_last_line("#")) << screen();
    tmux().keys("'less f' Enter");
    ASSERT_TRUE(wait_for_last_line("--More-- (Enter/q)")) << screen();
    tmux().keys("Enter");
    ASSERT_TRUE(wait_for_last_line("--More-- (Enter/q)", "line 40\n")) << screen();
    EXPECT_NE(screen().find("line 40\n--More--"), std::string::npos) << screen();
    tmux().keys("q Enter");
    ASSERT_TRUE(wait_for_last_line("#")) << screen();
    std::string s = screen();
    EXPECT_EQ(s.find("--More--"), std::string::npos) << s;
    EXPECT_NE(s.find("# less f\nline 1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("line 20\nline 21\n"), std::string::npos) << s;
    EXPECT_NE(s.find("line 40\n#"), std::string::npos) << s;
    EXPECT_EQ(s.find("line 41"), std::string::npos) << s;
}

TEST_F(Terminal, ClearClearsTheScreen) {
    ASSERT_TRUE(wait_for_last_line("#")) << screen();
    tmux().keys("help Enter");
    ASSERT_TRUE(wait_for_last_line("#", "commands:")) << screen();
    ASSERT_NE(screen().find("commands:"), std::string::npos);
    tmux().keys("clear Enter");
    for (int i = 0; i < 200 && screen().find("commands:") != std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string s = screen();
    // capture-pane drops trailing blanks: the prompt "# " reads as "#".
    EXPECT_EQ(s.substr(0, 1), "#") << s;
    EXPECT_EQ(s.find_first_not_of(" \n", 1), std::string::npos) << s;
}

// Each row: the terminal's settings (stty), the keys typed, the line the screen
// must show and the bytes the image must receive for it.
TEST(TerminalKeys, WhatIsShownIsWhatTheImageReceives) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* stty;
        const char* keys;
        const char* shown;
        const char* received;  // as the trace escapes it
    } cases[] = {
        {"", "pwx BSpace d Enter", "# pwd", R"(pwd\n)"},
        {"", "ls Left x Enter", "# ls^[[Dx", R"(ls\x1b[Dx\n)"},
        {"", "Up Enter", "# ^[[A", R"(\x1b[A\n)"},
        {"", "'pwd foo bar' C-w C-w Enter", "# pwd", R"(pwd \n)"},
        {"", "-H c3 a9 7f 70 77 64 0d", "# pwd", R"(pwd\n)"},
        {"", "-H 61 e2 82 ac 7f 7f 62 0d", "# b", R"(b\n)"},
        {"", "ab C-v C-u Enter", "# ab^U", R"(ab\x15\n)"},
        {"", "xyz C-u pwd Enter", "# pwd", R"(pwd\n)"},
        {"", "a Tab BSpace b Enter", "# ab", R"(ab\n)"},
        {"", "ls Escape BSpace Enter", "# ls", R"(ls\n)"},
        {"erase ^H", "pwx C-h d BSpace Enter", "# pwd^?", R"(pwd\x7f\n)"},
        {"-iexten", "pwd C-w Enter", "# pwd^W", R"(pwd\x17\n)"},
    };
    for (const Case& c : cases) {
        test::TempDir root;
        std::string trace = (root.path() / ".trace").string();
        std::string setup = *c.stty ? std::string("stty ") + c.stty + "; " : "";
        Tmux tmux(setup + hostkernel_command(root.str(), "--trace " + trace) + "; echo status=$?; sleep 60");
        ASSERT_TRUE(tmux.wait_for_last_line("#")) << c.keys << "\n" << tmux.screen();
        tmux.keys(c.keys);
        ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return Tmux::last_line(s) == "#" && s.find("\n#") != s.rfind("\n#"); }))
            << c.keys << "\n" << tmux.screen();
        tmux.keys("shutdown Enter");
        ASSERT_TRUE(tmux.wait_for_text("status=0")) << c.keys << "\n" << tmux.screen();
        std::string s = tmux.screen();
        EXPECT_NE(s.find(std::string("\n") + c.shown + "\n"), std::string::npos) << c.keys << "\n" << s;
        EXPECT_EQ(first_line_read(trace), c.received) << c.keys;
    }
}

// hostkernel at an interactive shell with job control, as a user runs it.
class TerminalSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
        if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
    }

    // A shell at its prompt "$", its terminal's settings noted.
    std::unique_ptr<Tmux> start_shell() {
        auto tmux = std::make_unique<Tmux>("env PS1='$ ' bash --norc --noprofile --noediting -i");
        EXPECT_TRUE(tmux->wait_for_last_line("$")) << tmux->screen();
        before_ = tmux->settings();
        return tmux;
    }

    // Starts hostkernel from the shell; the shell prints its status after.
    void start_hostkernel(Tmux& tmux, const std::string& command) {
        tmux.type("clear; " + command + "; echo status=$?");
        tmux.keys("Enter");
    }

    test::TempDir root_;
    std::string before_;
};

// However the run ends, the terminal has the settings it had before, and the
// calling shell's next line starts on a line of its own.
TEST_F(TerminalSession, EveryWayOfEndingGivesTheTerminalBackAndEndsTheLine) {
    enum class Target { None, Hostkernel, Run };
    struct Case {
        const char* name;
        const char* options;
        const char* typed;  // a line begun at the prompt, shown before the keys
        const char* keys;
        Target target;     // or a signal sent to it
        int signal;
        const char* tail;  // the end of the screen
    } cases[] = {
        {"Ctrl-C", "", "", "C-c", Target::None, 0, "# ^C\nstatus=130"},
        {"Ctrl-\\", "", "", "'C-\\'", Target::None, 0, "# ^\\\nstatus=131"},
        {"Ctrl-D", "", "", "C-d", Target::None, 0, "#\nstatus=129"},
        {"Ctrl-C while a line is typed", "", "pw", "C-c", Target::None, 0, "# pw^C\nstatus=130"},
        {"SIGTERM", "", "", "", Target::Hostkernel, SIGTERM, "#\nstatus=143"},
        {"SIGHUP", "", "", "", Target::Hostkernel, SIGHUP, "#\nstatus=129"},
        {"SIGQUIT", "", "", "", Target::Hostkernel, SIGQUIT, "#\nstatus=131"},
        {"SIGTERM to the run's own process", "", "", "", Target::Run, SIGTERM, "#\nstatus=143"},
        {"SIGUSR1", "", "", "", Target::Hostkernel, SIGUSR1, "#\nhostkernel: the run was ended by SIGUSR1\nstatus=138"},
        {"SIGIO to the run's own process", "", "", "", Target::Run, SIGIO,
         "#\nhostkernel: the run was ended by SIGIO\nstatus=157"},
        {"SIGKILL to the run's own process", "", "", "", Target::Run, SIGKILL,
         "#\nhostkernel: the run was killed (SIGKILL)\nstatus=137"},
        {"timeout", "--timeout 1", "", "", Target::None, 0,
         "#\nhostkernel: timeout: the run took longer than 1 second\nstatus=124"},
    };
    for (const Case& c : cases) {
        auto tmux = start_shell();
        start_hostkernel(*tmux, hostkernel_command(root_.str(), c.options));
        ASSERT_TRUE(tmux->wait_for_last_line("#")) << c.name << "\n" << tmux->screen();
        if (*c.typed) {
            tmux->type(c.typed);
            ASSERT_TRUE(tmux->wait_for_last_line(std::string("# ") + c.typed)) << c.name << "\n" << tmux->screen();
        }
        if (*c.keys) tmux->keys(c.keys);
        if (c.target != Target::None) {
            pid_t hostkernel = hostkernel_below(tmux->pane_pid());
            pid_t target = c.target == Target::Run ? first_child(hostkernel) : hostkernel;
            ASSERT_GT(target, 0) << c.name;
            kill(target, c.signal);
        }
        ASSERT_TRUE(tmux->wait_for_last_line("$", "status=")) << c.name << "\n" << tmux->screen();
        std::string s = tmux->screen();
        EXPECT_NE(s.find(std::string(c.tail) + "\n$"), std::string::npos) << c.name << "\n" << s;
        EXPECT_EQ(tmux->settings(), before_) << c.name;
    }
}

TEST_F(TerminalSession, AnImageThatBreaksTheEmulatorLeavesTheTerminalAsItWas) {
    test::write_code_image(root_.path() / "broken", {0xff, 0xe9});
    auto tmux = start_shell();
    start_hostkernel(*tmux, hostkernel_command(root_.str(), "", (root_.path() / "broken").string()));
    ASSERT_TRUE(tmux->wait_for_last_line("$", "status=126")) << tmux->screen();
    EXPECT_EQ(tmux->settings(), before_);
}

// Ctrl-Z gives the terminal back while stopped; fg takes it again and draws the
// line being typed, which then goes on as if nothing had happened.
TEST_F(TerminalSession, CtrlZAndFgGiveTheTerminalBackAndTakeItAgain) {
    auto tmux = start_shell();
    start_hostkernel(*tmux, hostkernel_command(root_.str()));
    ASSERT_TRUE(tmux->wait_for_last_line("#")) << tmux->screen();
    tmux->keys("pw");
    ASSERT_TRUE(tmux->wait_for_last_line("# pw")) << tmux->screen();
    tmux->keys("C-z");
    ASSERT_TRUE(tmux->wait_for_text("Stopped")) << tmux->screen();
    ASSERT_TRUE(tmux->wait_for_last_line("$")) << tmux->screen();
    EXPECT_NE(tmux->screen().find("# pw^Z\n"), std::string::npos) << tmux->screen();

    tmux->keys("fg Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("# pw")) << tmux->screen();
    tmux->keys("d Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("#", "\n/\n")) << tmux->screen();
    tmux->keys("pwd Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("#", "\n/\n# pwd\n/\n")) << tmux->screen();
    std::string s = tmux->screen();
    EXPECT_NE(s.find("\n# pwd\n/\n# pwd\n/\n#"), std::string::npos) << s;
    EXPECT_EQ(s.find("pwdpwd"), std::string::npos) << "typed lines echoed twice\n" << s;

    // The shell went on with its command line when the job stopped: fg gives the status.
    tmux->keys("shutdown Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("$", "# shutdown\n")) << tmux->screen();
    tmux->type("echo fg=$?");
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("$", "fg=0")) << tmux->screen();
    EXPECT_EQ(tmux->settings(), before_) << "the terminal after the run";
}

// Under a caller without job control nobody else touches the terminal while
// hostkernel is stopped: what stty shows then is what hostkernel gave back.
TEST_F(TerminalSession, CtrlZGivesTheTerminalBackUntilContinued) {
    test::TempDir work;
    std::string before = (work.path() / "before").string();
    Tmux tmux("stty -a >" + before + "; " + hostkernel_command(root_.str()) + "; echo status=$?; sleep 60");
    ASSERT_TRUE(tmux.wait_for_last_line("#")) << tmux.screen();
    tmux.keys("pw");
    ASSERT_TRUE(tmux.wait_for_last_line("# pw")) << tmux.screen();
    tmux.keys("C-z");
    ASSERT_TRUE(tmux.wait_for_last_line("# pw^Z")) << tmux.screen();
    const std::string expected = test::read_file(before);
    bool given_back = false;
    for (int i = 0; i < 100 && !given_back; i++) {
        given_back = tmux.settings() == expected;
        if (!given_back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(given_back) << "while stopped:\n" << tmux.settings() << "\nbefore:\n" << expected;

    kill(-tmux.pane_pid(), SIGCONT);  // the pane's process group: the caller and hostkernel
    ASSERT_TRUE(tmux.wait_for_last_line("# pw")) << tmux.screen();
    tmux.keys("d Enter");
    ASSERT_TRUE(tmux.wait_for_last_line("#", "\n/\n")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("# pwd\n/\n#"), std::string::npos) << tmux.screen();
    tmux.keys("shutdown Enter");
    ASSERT_TRUE(tmux.wait_for_text("status=0")) << tmux.screen();
    EXPECT_EQ(tmux.settings(), expected);
}

// A stopped run holds nothing that a host program would wait for: a file that the
// pager holds open can be opened for writing at once, whatever stop it saw: Ctrl-Z,
// or SIGTTIN or SIGTTOU sent to its job, as the terminal sends them to a job in the
// background that reads or writes it.
TEST_F(TerminalSession, AStoppedRunLetsGoOfTheFilesItReads) {
    std::string lines;
    for (int i = 1; i <= 100; i++) lines += "line " + std::to_string(i) + "\n";
    root_.file("f", lines);
    const std::pair<const char*, int> stops[] = {{"Ctrl-Z", SIGTSTP}, {"SIGTTIN", SIGTTIN}, {"SIGTTOU", SIGTTOU}};
    for (const auto& [name, signal] : stops) {
        auto tmux = start_shell();
        start_hostkernel(*tmux, hostkernel_command(root_.str()));
        ASSERT_TRUE(tmux->wait_for_last_line("#")) << name << "\n" << tmux->screen();
        tmux->keys("'less f' Enter");
        ASSERT_TRUE(tmux->wait_for_last_line("--More-- (Enter/q)")) << name << "\n" << tmux->screen();
        if (signal == SIGTSTP) {
            tmux->keys("C-z");
        } else {
            pid_t hostkernel = hostkernel_below(tmux->pane_pid());
            ASSERT_GT(hostkernel, 0) << name;
            kill(-getpgid(hostkernel), signal);
        }
        ASSERT_TRUE(tmux->wait_for_text("Stopped")) << name << "\n" << tmux->screen();
        int fd = open((root_.path() / "f").c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << name << ": an open for writing would wait for the stopped run: " << std::strerror(errno);
        if (fd >= 0) close(fd);
        tmux->type("fg");
        tmux->keys("Enter");
        ASSERT_TRUE(tmux->wait_for_last_line("--More-- (Enter/q)", "$ fg")) << name << "\n" << tmux->screen();
        tmux->keys("q Enter");
        ASSERT_TRUE(tmux->wait_for_last_line("#", "$ fg")) << name << "\n" << tmux->screen();
        tmux->keys("shutdown Enter");
        ASSERT_TRUE(tmux->wait_for_last_line("$", "# shutdown\n")) << name << "\n" << tmux->screen();
        EXPECT_EQ(tmux->settings(), before_) << name;
    }
}

// A stop and continue while the image computes leaves the run going: it ends
// only at its timeout.
TEST_F(TerminalSession, CtrlZAndFgWhileTheImageRunsLetItRunOn) {
    test::write_code_image(root_.path() / "spin", {0xeb, 0xfe});  // jmp to itself
    auto tmux = start_shell();
    start_hostkernel(*tmux, hostkernel_command(root_.str(), "--timeout 2", (root_.path() / "spin").string()));
    pid_t hostkernel = 0, run = 0;
    for (int i = 0; i < 100 && run == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hostkernel = hostkernel_below(tmux->pane_pid());
        run = hostkernel ? first_child(hostkernel) : 0;
    }
    ASSERT_GT(run, 0) << tmux->screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(run, SIGCONT);  // a continue without a stop
    tmux->keys("C-z");
    ASSERT_TRUE(tmux->wait_for_text("Stopped")) << tmux->screen();
    // The shell went on with its command line when the job stopped: fg gives the status.
    tmux->type("fg; echo after=$?");
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for_last_line("$", "after=")) << tmux->screen();
    std::string s = tmux->screen();
    EXPECT_NE(s.find("hostkernel: timeout: the run took longer than 2 seconds\nafter=124\n"), std::string::npos) << s;
    EXPECT_EQ(tmux->settings(), before_);
}

size_t count_of(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

// Wide characters (日本, an emoji) take two columns, a combining accent none: erase,
// word erase and the tab stops rub out and count what each took, so the screen
// shows what the image gets. Each line is a cat of a file that does not exist.
TEST(TerminalKeys, WideAndCombiningCharactersAreErasedAsWideAsTheyWereShown) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string sun = "\u65e5", book = "\u672c", grin = "\U0001f600", accent = "\u0301";
    struct Line {
        std::vector<std::string> typed;  // literal text, or tmux key names after "key:"
        std::string shown;
        std::string received;  // as the trace escapes it
    } lines[] = {
        {{"cat " + sun, "key:BSpace", "x"}, "# cat x", R"(cat x\n)"},
        {{"cat " + sun + book, "key:C-w", "x"}, "# cat x", R"(cat x\n)"},
        {{"cat e" + accent, "key:BSpace", "x"}, "# cat ex", R"(cat ex\n)"},
        {{"cat " + grin, "key:BSpace", "x"}, "# cat x", R"(cat x\n)"},
        {{"cat e" + accent + "t " + sun, "key:C-w", "key:C-w", "x"}, "# cat x", R"(cat x\n)"},
        {{"cat " + sun, "key:Tab", "key:BSpace", "x"}, "# cat " + sun + "x", R"(cat \xe6\x97\xa5x\n)"},
        {{"cat " + grin + grin + "e" + accent, "key:Tab", "key:BSpace", book},
         "# cat " + grin + grin + "e" + accent + book,
         R"(cat \xf0\x9f\x98\x80\xf0\x9f\x98\x80e\xcc\x81\xe6\x9c\xac\n)"},
    };
    test::TempDir root;
    std::string trace = (root.path() / ".trace").string();
    Tmux tmux(hostkernel_command(root.str(), "--trace " + trace) + "; echo status=$?; sleep 60");
    ASSERT_TRUE(tmux.wait_for_last_line("#")) << tmux.screen();
    std::vector<std::string> expected_shown, expected_reads;
    for (const Line& line : lines) {
        for (const std::string& t : line.typed) t.starts_with("key:") ? tmux.keys(t.substr(4)) : tmux.type(t);
        tmux.keys("Enter");
        expected_shown.push_back(line.shown);
        expected_reads.push_back(line.received);
        const size_t answers = expected_shown.size();
        ASSERT_TRUE(tmux.wait_for([&](const std::string& s) {
            return Tmux::last_line(s) == "#" && count_of(s, "\ncat open failed: -2\n") == answers;
        })) << line.shown << "\n" << tmux.screen();
    }
    tmux.keys("shutdown Enter");
    ASSERT_TRUE(tmux.wait_for_text("status=0")) << tmux.screen();
    expected_shown.push_back("# shutdown");
    expected_reads.push_back(R"(shutdown\n)");
    std::vector<std::string> shown;
    std::istringstream screen(tmux.screen());
    for (std::string row; std::getline(screen, row);)
        if (row.starts_with("# ")) shown.push_back(row);
    EXPECT_EQ(shown, expected_shown);
    EXPECT_EQ(lines_read(trace), expected_reads);
}

}  // namespace
