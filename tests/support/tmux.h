// Test support for the terminal: a tmux server of the test's own runs a command in
// a real terminal, keys are typed with send-keys and the screen is read back with
// capture-pane; and the processes below the pane.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace test {

// What command prints on stdout, run by sh.
std::string run_command(const std::string& command);
// s in single quotes for sh.
std::string quoted(const std::string& s);
bool have_tmux();

// A tmux server of its own, with one pane running command.
class Tmux {
public:
    explicit Tmux(const std::string& command, int columns = 100, int rows = 40);
    ~Tmux() { run("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    std::string run(const std::string& args) { return run_command("tmux -L " + socket_ + " " + args + " 2>&1"); }
    // Keys by tmux's names (Enter, C-w, Left), or literal text.
    void keys(const std::string& names) { run("send-keys " + names); }
    void type(const std::string& text) { run("send-keys -l " + quoted(text)); }
    std::string screen() { return run("capture-pane -p"); }

    // Waits up to 10 seconds for the screen to pass check.
    bool wait_for(const std::function<bool(const std::string&)>& check);
    bool wait_for_text(const std::string& text);
    bool wait_for_last_line(const std::string& last, const std::string& also = "");

    // The terminal's settings, as stty shows them.
    std::string settings();
    pid_t pane_pid();

    static std::string last_line(const std::string& s);

private:
    std::string socket_;
};

// The first child of a process, or 0.
pid_t first_child(pid_t pid);
// The nearest process below pid that runs hostkernel, or 0: the pane's shell may
// run the command line through another shell first.
pid_t hostkernel_below(pid_t pid);
// What every console read of the image received, in order, as the trace shows it.
std::vector<std::string> lines_read(const std::string& trace_path);
// What the image's first console read received.
std::string first_line_read(const std::string& trace_path);

}  // namespace test

#ifdef HOSTKERNEL
namespace test {
// The command line that runs image on root under the engine under test.
inline std::string hostkernel_command(const std::string& root, const std::string& options = "",
                                      const std::string& image = shell_image()) {
    return HOSTKERNEL " --engine " + std::string(engine_name()) + " --root " + root + " " + options + " " + image;
}
}  // namespace test
#endif
