// Reports that say why: a broken contract whose value has the form of the poison
// an earlier answer left, a console read that the image retries without end, and a root
// folder that the caller may not enter or list.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016lx", static_cast<unsigned long>(value));
    return text;
}

// The hostile image's commands that break write's contract; each first reads its
// line (call 1), and the K commands write once (call 2) before the write that breaks it.
struct PoisonCase {
    const char* line;
    bool keep_registers;
    const char* argument;  // "argument N (register"
    uint64_t value;
    const char* problem;
    const char* origin;  // "call N left in REGISTER", or null where no answer left the value
};

const char* const SIGNED = "holds a 32-bit signed value and must be sign-extended";
const char* const UNUSED = "is unused and must be 0";

const PoisonCase POISON_CASES[] = {
    {"K0\n", false, "argument 1 (rdi", test::documented_poison(2, 7), SIGNED, "call 2 left in rdi"},
    {"K2\n", false, "argument 1 (rdi", test::documented_poison(2, 2), SIGNED, "call 2 left in rdx"},
    {"K3\n", false, "argument 4 (r10", test::documented_poison(2, 10), UNUSED, "call 2 left in r10"},
    // The image's own constant, of the form of call 1's poison in rdi: the note
    // says what the form means, which it cannot tell from a kept register.
    {"D0\n", false, "argument 1 (rdi", test::documented_poison(1, 7), SIGNED, "call 1 left in rdi"},
    // Under --keep-registers no answer leaves a poison value.
    {"D0\n", true, "argument 1 (rdi", test::documented_poison(1, 7), SIGNED, nullptr},
    // The call's own number: its answer has not been given yet.
    {"D1\n", false, "argument 1 (rdi", test::documented_poison(2, 7), SIGNED, nullptr},
    // A call never made, and the number of rbx, which the trap keeps.
    {"D2\n", false, "argument 1 (rdi", 0xbad0000000ff0007, SIGNED, nullptr},
    {"D3\n", false, "argument 1 (rdi", 0xbad0000000000103, SIGNED, nullptr},
};

TEST(Reports, ABrokenContractNamesThePoisonThatAnEarlierAnswerLeft) {
    test::TempDir root;
    for (const PoisonCase& c : POISON_CASES) {
        hk::RunConfig options = test::config();
        options.keep_registers = c.keep_registers;
        test::Run r = test::run_image(test::hostile_image(), root.str(), {c.line}, options);
        EXPECT_EQ(r.status(), 126) << c.line;
        EXPECT_EQ(r.output, c.line[0] == 'K' ? "kept\n" : "") << c.line;
        std::string expected = std::string("hostkernel: image faulted: register contract broken: write: ") +
                               c.argument + " = " + hex(c.value) + ") " + c.problem + "\n";
        if (c.origin)
            expected += std::string("hostkernel: that value has the form of the poison that ") + c.origin +
                        ": an image that relies on a register that the trap may change (rcx, rdx, rsi, rdi, r8 to "
                        "r11, the arithmetic flags) keeping its value gets it; --keep-registers keeps them, or the "
                        "image must save the value across the trap\n";
        const std::string& report = r.result.report;
        EXPECT_EQ(report.substr(0, report.find("  rip ")), expected) << c.line << c.keep_registers;
    }
}

// Whom hostkernel runs as: the caller; the caller in a user namespace of its own
// with no user mapped, to whom no capability applies on the host's files; or
// nobody (65534), which a caller that is root can become.
enum class User { Caller, Unmapped, Nobody };

constexpr uid_t NOBODY = 65534;

// In a child that has just forked, so with system calls alone.
bool become(User user) {
    switch (user) {
        case User::Caller: return true;
        case User::Unmapped: return unshare(CLONE_NEWUSER) == 0;
        case User::Nobody: return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
    }
    return false;
}

int wait_status(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Whether user may run hostkernel on the shell image and open folder's parent, but is
// refused the folder itself.
bool closed_to(User user, const fs::path& folder) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!become(user)) _exit(2);
        if (access(HOSTKERNEL, X_OK) != 0 || access(SHELL_IMAGE, R_OK) != 0) _exit(3);
        int parent = open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        _exit(parent >= 0 && fd < 0 && errno == EACCES ? 0 : 1);
    }
    return pid > 0 && wait_status(pid) == 0;
}

struct Spawned {
    int status;
    std::string out;
    std::string err;
};

// hostkernel on the engine under test with these arguments, run as user in work,
// its standard input the bytes of input; its output and errors are collected.
Spawned run_hostkernel(std::vector<std::string> args, const std::string& input, User user, const test::TempDir& work) {
    work.file(".in", input);
    args.insert(args.begin(), {HOSTKERNEL, "--engine", test::engine_name()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = work.str(), in = dir + "/.in", out = dir + "/.out", err = dir + "/.err";
    int fds[3] = {open(in.c_str(), O_RDONLY | O_CLOEXEC),
                  open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                  open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; i++) dup2(fds[i], i);
        if (!become(user) || chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int fd : fds) close(fd);
    int status = pid > 0 ? wait_status(pid) : -1;
    return {status, test::read_file(out), test::read_file(err)};
}

const std::string TIMEOUT_LINE = "hostkernel: timeout: the run took longer than 2 seconds\n";

std::string retry_notice(const std::string& answer) {
    return "hostkernel: the image keeps retrying a failed console read: 1000 in a row, each answered " + answer +
           ", with no other call between; --timeout ends such a run\n";
}

// The shell reads its console again at once after a read that failed or gave nothing.
TEST(Reports, AConsoleReadRetriedWithoutEndIsToldOnce) {
    test::TempDir work;
    work.dir("root");
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--fault", "read:fd=0:error=EIO", "--timeout", "2"}, 124, retry_notice("-5 (EIO)") + TIMEOUT_LINE},
        // The thousandth failed read is told, the one before is not; then the input ends.
        {{"--fault", "read:fd=0:when=1..1000:error=EIO"}, 129, retry_notice("-5 (EIO)")},
        {{"--fault", "read:fd=0:when=1..999:error=EIO"}, 129, ""},
        {{"--fault", "read:fd=0:when=1..1000:eof"}, 129, retry_notice("0")},
        // The end of the input alone is a hang-up, with nothing said.
        {{}, 129, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--root", "root"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(SHELL_IMAGE);
        Spawned r = run_hostkernel(args, "", User::Caller, work);
        const std::string rule = c.options.empty() ? "no rule" : c.options[1];
        EXPECT_EQ(r.status, c.status) << rule << ": " << r.err;
        EXPECT_EQ(r.out, test::BANNER) << rule;
        EXPECT_EQ(r.err, c.err) << rule;
    }
}

// The modes close the folder to every user alike, owner, group and others; the
// run is as a user to whom they apply, which root is not.
TEST(Reports, ARootFolderTheCallerMayNotEnterOrListIsRefused) {
    test::TempDir work;
    fs::permissions(work.path(), fs::perms(0755));  // nobody must reach what is inside
    const std::pair<const char*, fs::perms> folders[] = {{"closed", fs::perms::none},
                                                         {"search-only", fs::perms(0111)},
                                                         {"read-only", fs::perms(0444)},
                                                         {"open", fs::perms(0755)}};
    struct Reopened {  // every folder open again at the end, so that it can be removed
        const test::TempDir& work;
        ~Reopened() {
            for (const char* name : {"closed", "search-only", "read-only"})
                fs::permissions(work.path() / name, fs::perms(0755));
        }
    } reopened{work};
    for (const auto& [name, mode] : folders) {
        work.dir(name);
        fs::permissions(work.path() / name, mode);
    }
    std::optional<User> user;
    for (User u : {User::Caller, User::Unmapped, User::Nobody})
        if (!user && closed_to(u, work.path() / "closed")) user = u;
    if (!user)
        GTEST_SKIP() << "no user to whom a folder of mode 000 is closed and the build open: the caller has "
                        "CAP_DAC_OVERRIDE, a user namespace is not allowed here, and nobody (65534) cannot "
                        "be become or cannot reach the build";
    const std::pair<const char*, const char*> cases[] = {
        {"closed", "cannot enter root folder closed: Permission denied\n"},
        {"search-only", "cannot list root folder search-only: Permission denied\n"},
        {"read-only", "cannot enter root folder read-only: Permission denied\n"},
    };
    for (const auto& [root, message] : cases) {
        Spawned r = run_hostkernel({"--root", root, SHELL_IMAGE}, "ls\n", *user, work);
        EXPECT_EQ(r.status, 125) << root << ": " << r.err;
        EXPECT_EQ(r.out, "") << root;
        EXPECT_EQ(r.err, std::string("hostkernel: ") + message) << root;
    }
    // The same user runs the shell on a folder it may enter and list.
    Spawned open = run_hostkernel({"--root", "open", SHELL_IMAGE}, "ls\n", *user, work);
    EXPECT_EQ(open.status, 129) << open.err;
    EXPECT_EQ(open.out, test::session({"dev\n"})) << open.err;
}

}  // namespace
