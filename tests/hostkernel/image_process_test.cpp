// The image's host process (native engine): it never outlives hostkernel, and it
// holds none of hostkernel's descriptors. The emulated engine has no such process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// hostkernel started on the shell, its console two pipes held by the test.
class Hostkernel {
public:
    explicit Hostkernel(std::vector<std::string> options) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::vector<std::string> args = {HOSTKERNEL, "--engine", test::engine_name()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(SHELL_IMAGE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(HOSTKERNEL, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Hostkernel() {
        close(input_);
        close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    pid_t pid() const { return pid_; }
    // Everything hostkernel writes until the text ends with tail (or output ends).
    std::string read_until(const std::string& tail) {
        std::string text;
        char c;
        while (!text.ends_with(tail) && ::read(output_, &c, 1) == 1) text += c;
        return text;
    }
    void end_input() {
        close(input_);
        input_ = -1;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// The live (not yet dead) processes whose parent is parent, from /proc.
std::vector<pid_t> live_children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& e : test::fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold anything but ends at the last ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            children.push_back(std::stoi(name));
    }
    return children;
}

// Waits, at most for limit, until parent has forked (its main thread has a child).
void wait_for_fork(pid_t parent, std::chrono::microseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;)
        if (!test::children_of(parent).empty()) return;
}

// While it lives, the test process adopts the orphans of every process it starts.
class Subreaper {
public:
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps what has died; what still lives after a short grace is a leftover,
// killed and counted.
int kill_leftovers() {
    for (auto deadline = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < deadline;) {
        while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
        }
        if (live_children_of(getpid()).empty()) return 0;
        std::this_thread::sleep_for(1ms);
    }
    std::vector<pid_t> left = live_children_of(getpid());
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
    }
    return static_cast<int>(left.size());
}

// Killed at random moments from just after its fork until the image runs: before
// the child asks to be traced, while it stops for its tracer, before the tracer
// has set its options.
TEST(ImageProcess, NoneOutlivesHostkernelKilledWhileItStarts) {
    Subreaper adopts_orphans;
    test::TempDir root;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 100);
    int leftovers = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        Hostkernel hk({"--root", root.str()});
        if (test::engine_under_test() == hk::EngineKind::Native) wait_for_fork(hk.pid(), 20ms);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(hk.pid(), SIGKILL);
        hk.wait();
        leftovers += kill_leftovers();
    }
    EXPECT_EQ(leftovers, 0) << "seed " << seed;
}

TEST(ImageProcess, HoldsNoDescriptorOfHostkernel) {
    test::TempDir work;
    work.dir("root");
    work.file("random", std::string(64, 'r'));
    const std::string dir = work.str();
    Hostkernel hk({"--root", dir + "/root", "--trace", dir + "/trace", "--trace-json", dir + "/trace.json",
                   "--random-source", dir + "/random"});
    ASSERT_EQ(hk.read_until(test::BANNER), test::BANNER);  // the shell now waits for a line
    // hostkernel does the run in its one child; a native image is that child's child.
    std::vector<pid_t> run = live_children_of(hk.pid());
    ASSERT_EQ(run.size(), 1u);
    std::vector<pid_t> image = live_children_of(run[0]);
    if (test::engine_under_test() == hk::EngineKind::Emulated) {
        EXPECT_TRUE(image.empty()) << "the emulated engine runs the image inside hostkernel";
    } else {
        ASSERT_EQ(image.size(), 1u);
        std::vector<std::string> held;
        for (const auto& e : test::fs::directory_iterator("/proc/" + std::to_string(image[0]) + "/fd"))
            held.push_back(e.path().filename().string() + " -> " + test::fs::read_symlink(e.path()).string());
        EXPECT_EQ(held, std::vector<std::string>{});
    }
    hk.end_input();
    int status = hk.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 129) << status;
}

}  // namespace
