/*
 * Drives a tmux server through shell commands and examines what comes back. Each wait polls a
 * fresh capture of the screen until a check passes or time runs out. The process helpers walk
 * /proc from a pid downwards, and the trace helpers pull console input out of a trace file.
 */
#include "tmux.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace test {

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

std::string quoted(const std::string& s) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

Tmux::Tmux(const std::string& command, int columns, int rows) {
    static int sessions = 0;
    // The pid keeps test processes running at the same time apart, and the counter keeps the
    // objects within one process apart, so kill-server ends only this object's server.
    socket_ = "vesk-test-" + std::to_string(getpid()) + "-" + std::to_string(sessions++);
    run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " + quoted(command));
}

bool Tmux::wait_for(const std::function<bool(const std::string&)>& check) {
    // 200 rounds with 50 ms of sleep make the 10 seconds; the time taken by the captures comes on
    // top.
    for (int i = 0; i < 200; i++) {
        if (check(screen())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool Tmux::wait_for_text(const std::string& text) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
}

bool Tmux::wait_for_last_line(const std::string& last, const std::string& also) {
    return wait_for([&](const std::string& s) { return last_line(s) == last && s.find(also) != std::string::npos; });
}

std::string Tmux::settings() {
    std::string tty = run("display -p '#{pane_tty}'");
    tty.erase(tty.find_last_not_of("\n") + 1);
    return run_command("stty -a -F " + tty + " 2>&1");
}

// The leading "0" makes stol return 0 instead of throwing when tmux prints nothing or an error
// message; "01234" is still read as decimal 1234.
pid_t Tmux::pane_pid() { return static_cast<pid_t>(std::stol("0" + run("display -p '#{pane_pid}'"))); }

std::string Tmux::last_line(const std::string& s) {
    // Trailing blanks go as well as empty rows, so a screen ending in the prompt "# " gives "#",
    // and that is what wait_for_last_line must be given.
    size_t end = s.find_last_not_of(" \n");
    if (end == std::string::npos) return "";
    size_t start = s.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return s.substr(start, end + 1 - start);
}

pid_t first_child(pid_t pid) {
    std::vector<pid_t> children = children_of(pid);
    return children.empty() ? 0 : children.front();
}

pid_t hostkernel_below(pid_t pid) {
    std::vector<pid_t> level = children_of(pid);
    // Goes down one generation at a time, so the nearest match wins. A process that ends during
    // the walk yields an empty name and no children, and is passed over.
    while (!level.empty()) {
        std::vector<pid_t> next;
        for (pid_t p : level) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            comm >> name;
            if (name == "hostkernel") return p;
            for (pid_t c : children_of(p)) next.push_back(c);
        }
        level = next;
    }
    return 0;
}

std::vector<std::string> lines_read(const std::string& trace_path) {
    std::ifstream trace(trace_path);
    std::vector<std::string> lines;
    // A line such as read(0, "ls\n", 64) = 3 yields ls\n with the escape still written out. The
    // search for the closing quote runs from the end of the line, so a quote and comma within the
    // data do not cut it short.
    const std::string start = "read(0, \"";
    for (std::string line; std::getline(trace, line);)
        if (line.starts_with(start)) lines.push_back(line.substr(start.size(), line.rfind("\", ") - start.size()));
    return lines;
}

std::string first_line_read(const std::string& trace_path) {
    std::vector<std::string> lines = lines_read(trace_path);
    return lines.empty() ? "(no read with data)" : lines.front();
}

}  // namespace test
