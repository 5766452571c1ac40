// The shell in a real terminal: tmux runs hostkernel, keys are typed with
// send-keys and the screen is read back with capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"

namespace {

std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        std::string lines;
        for (int i = 1; i <= 45; i++) lines += "line " + std::to_string(i) + "\n";
        root_.file("f", lines);
        socket_ = "vesk-test-" + std::to_string(getpid());
        tmux("new-session -d -x 80 -y 60 '" HOSTKERNEL " --engine " + std::string(test::engine_name()) + " --root " +
             root_.str() + " " SHELL_IMAGE "; sleep 60'");
    }
    void TearDown() override {
        if (!socket_.empty()) tmux("kill-server");
    }

    std::string tmux(const std::string& args) { return run_command("tmux -L " + socket_ + " " + args + " 2>&1"); }
    std::string screen() { return tmux("capture-pane -p"); }

    static std::string last_line(const std::string& s) {
        size_t end = s.find_last_not_of(" \n");
        if (end == std::string::npos) return "";
        size_t start = s.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        return s.substr(start, end + 1 - start);
    }

    // Waits until the screen's last non-blank line is `last` and the screen holds
    // `also`, or 10 seconds pass.
    bool wait_for_last_line(const std::string& last, const std::string& also = "") {
        for (int i = 0; i < 200; i++) {
            std::string s = screen();
            if (last_line(s) == last && s.find(also) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    test::TempDir root_;
    std::string socket_;
};

TEST_F(Terminal, PagerBlanksItsPromptAndTheShellPromptComesBack) {
    ASSERT_TRUE(wait_for_last_line("#")) << screen();
    tmux("send-keys 'less f' Enter");
    ASSERT_TRUE(wait_for_last_line("--More-- (Enter/q)")) << screen();
    tmux("send-keys Enter");
    ASSERT_TRUE(wait_for_last_line("--More-- (Enter/q)", "line 40\n")) << screen();
    EXPECT_NE(screen().find("line 40\n--More--"), std::string::npos) << screen();
    tmux("send-keys q Enter");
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
    tmux("send-keys help Enter");
    ASSERT_TRUE(wait_for_last_line("#", "commands:")) << screen();
    ASSERT_NE(screen().find("commands:"), std::string::npos);
    tmux("send-keys clear Enter");
    for (int i = 0; i < 200 && screen().find("commands:") != std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string s = screen();
    // capture-pane drops trailing blanks: the prompt "# " reads as "#".
    EXPECT_EQ(s.substr(0, 1), "#") << s;
    EXPECT_EQ(s.find_first_not_of(" \n", 1), std::string::npos) << s;
}

TEST_F(Terminal, TypedLinesAreEditedAndEchoed) {
    ASSERT_TRUE(wait_for_last_line("#")) << screen();
    tmux("send-keys 'pwx' BSpace 'd' Enter");
    ASSERT_TRUE(wait_for_last_line("#", "\n/\n")) << screen();
    EXPECT_NE(screen().find("# pwd\n/\n#"), std::string::npos) << screen();
}

}  // namespace
