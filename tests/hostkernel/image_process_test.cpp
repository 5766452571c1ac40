// The image's host process (native engine): it never outlives hostkernel, and it
// holds none of hostkernel's descriptors. The emulated engine has no such process.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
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

// The image's host process under the shell waiting for its first line: the
// child of hostkernel's one child; 0 on the emulated engine, which has none.
pid_t image_process_of(Hostkernel& hk) {
    EXPECT_EQ(hk.read_until(test::BANNER), test::BANNER);
    std::vector<pid_t> run = live_children_of(hk.pid());
    EXPECT_EQ(run.size(), 1u);
    if (run.size() != 1) return 0;
    std::vector<pid_t> image = live_children_of(run[0]);
    if (test::engine_under_test() == hk::EngineKind::Emulated) {
        EXPECT_TRUE(image.empty()) << "the emulated engine runs the image inside hostkernel";
        return 0;
    }
    EXPECT_EQ(image.size(), 1u);
    return image.size() == 1 ? image[0] : 0;
}

TEST(ImageProcess, HoldsNoDescriptorOfHostkernel) {
    test::TempDir work;
    work.dir("root");
    work.file("random", std::string(64, 'r'));
    const std::string dir = work.str();
    Hostkernel hk({"--root", dir + "/root", "--trace", dir + "/trace", "--trace-json", dir + "/trace.json",
                   "--random-source", dir + "/random"});
    if (pid_t image = image_process_of(hk)) {
        std::vector<std::string> held;
        for (const auto& e : test::fs::directory_iterator("/proc/" + std::to_string(image) + "/fd"))
            held.push_back(e.path().filename().string() + " -> " + test::fs::read_symlink(e.path()).string());
        EXPECT_EQ(held, std::vector<std::string>{});
    }
    hk.end_input();
    int status = hk.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 129) << status;
}

// The image process's address space, as Linux lists it: the one segment (the
// image's memory file) and the stack, nothing of the host's (its vDSO and vvar),
// but for the line of the host's vsyscall page, which no process can unmap and
// which the image filter keeps the image from calling.
TEST(ImageProcess, HoldsItsSegmentAndItsStackAlone) {
    test::TempDir root;
    Hostkernel hk({"--root", root.str()});
    pid_t image = image_process_of(hk);
    if (image == 0) return;
    std::ifstream maps("/proc/" + std::to_string(image) + "/maps");
    std::vector<std::string> names;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, access, offset, device, inode, name;
        fields >> range >> access >> offset >> device >> inode >> name;
        if (name == "[vsyscall]") {
            EXPECT_EQ(range, "ffffffffff600000-ffffffffff601000");
            continue;
        }
        names.push_back(range.substr(0, range.find('-')) == "1ffff000" ? "segment " + access : name + " " + access);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"segment r-xp", "[stack] rw-p"}));
    hk.end_input();
    hk.wait();
}

// The room a process has for seccomp filters (Linux allows 32768 instructions
// along its filters, counting 4 more for each) filled with filters that allow
// every call, so that no other can be added; false when not one could be.
bool fill_filter_room(std::vector<sock_filter>& program) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    bool any = false;
    for (size_t length = program.size(); length > 0; length /= 2) {
        sock_fprog prog{static_cast<unsigned short>(length), program.data() + program.size() - length};
        while (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0) any = true;
    }
    return any;
}

// hostkernel run on the hostile image, which exits at once, from a child whose
// room for seccomp filters is full: the image process then has no filter of its
// own. hostkernel's stderr, or nothing when the room could not be filled.
std::optional<std::string> stats_without_room_for_filters(const test::TempDir& work) {
    std::vector<sock_filter> program(BPF_MAXINSNS, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0));
    program.back() = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    work.file("input", "q\n");
    // Made before the fork: the child allocates nothing.
    const std::string root = work.str(), input = root + "/input", err = root + "/err";
    pid_t child = fork();
    if (child == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 2) < 0 || !fill_filter_room(program)) _exit(100);
        execl(HOSTKERNEL, HOSTKERNEL, "--engine", test::engine_name(), "--root", root.c_str(), "--stats",
              HOSTILE_IMAGE, static_cast<char*>(nullptr));
        _exit(101);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << test::read_file(err);
    return test::read_file(err);
}

const std::string OWN_FILTER = "  image process: its own seccomp filter holds\n";
const std::string NO_FILTER = "  image process: without its own seccomp filter: a call into the host's vsyscall page "
                              "is made for it where the host emulates that page\n";

// --stats says whether the image process's own filter holds: it does, unless the
// host refused it; the emulated engine has no such process and says nothing.
TEST(ImageProcess, StatsSayWhetherItsOwnFilterHolds) {
    test::TempDir root;
    hk::RunConfig options = test::config();
    test::Run r = test::run_image(test::hostile_image(), root.str(), {"q\n"}, options);
    EXPECT_EQ(r.status(), 3) << r.result.report;
    const std::string stats = r.result.stats.text();
    test::TempDir work;
    std::optional<std::string> refused = stats_without_room_for_filters(work);
    if (test::engine_under_test() == hk::EngineKind::Emulated) {
        EXPECT_EQ(r.result.stats.image_filter, std::nullopt);
        EXPECT_EQ(stats.find("image process"), std::string::npos) << stats;
        if (refused) {
            EXPECT_EQ(refused->find("image process"), std::string::npos) << *refused;
        }
        return;
    }
    EXPECT_EQ(r.result.stats.image_filter, std::optional<bool>(true));
    EXPECT_NE(stats.find(OWN_FILTER), std::string::npos) << stats;
    if (!refused) GTEST_SKIP() << "this host takes no seccomp filter: the case without one is not shown";
    EXPECT_NE(refused->find(NO_FILTER), std::string::npos) << *refused;
    EXPECT_EQ(refused->find(OWN_FILTER), std::string::npos) << *refused;
}

}  // namespace
