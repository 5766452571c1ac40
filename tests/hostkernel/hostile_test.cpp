// hostkernel under a hostile image: every attempt is answered with an error or
// ends the run with its fault status, and nothing outside the root changes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include "engine/startup_block.h"
#include "harness.h"

namespace {

// Every name below dir; links are listed, never followed.
void list_into(const test::fs::path& top, const test::fs::path& dir, std::set<std::string>& names) {
    for (const auto& e : test::fs::directory_iterator(dir)) {
        names.insert(e.path().lexically_relative(top).string());
        if (test::fs::is_directory(e.symlink_status())) list_into(top, e.path(), names);
    }
}

std::set<std::string> listing(const test::fs::path& dir) {
    std::set<std::string> names;
    list_into(dir, dir, names);
    return names;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        host_.file("outside/secret", "host secret\n");
        host_.link("root/out-link", "../outside/secret");
        for (int i = 0; i < 45; i++) host_.link("root/chain" + std::to_string(i), "chain" + std::to_string(i + 1));
        before_ = listing(host_.path());
    }
    test::Run run(std::vector<std::string> input, hk::RunConfig options = test::config()) {
        return test::run_image(test::hostile_image(), root(), std::move(input), options);
    }
    // For cases that hold several descriptors on purpose.
    static hk::RunConfig many_descriptors() {
        hk::RunConfig options = test::config();
        options.kernel.check_descriptors = false;
        return options;
    }
    std::string root() const { return host_.str() + "/root"; }
    // Everything outside the root is as it was.
    void expect_host_unchanged() {
        std::set<std::string> after;
        for (const auto& name : listing(host_.path()))
            if (name.rfind("root/", 0) != 0) after.insert(name);
        std::set<std::string> outside;
        for (const auto& name : before_)
            if (name.rfind("root/", 0) != 0) outside.insert(name);
        EXPECT_EQ(after, outside);
    }
    test::TempDir host_;
    std::set<std::string> before_;
};

TEST_F(Hostile, BadPointersAndCountsAreAnsweredWithEfault) {
    test::Run r = run({"p\n", "kern\n", "q\n"});
    EXPECT_EQ(r.output,
              "write unmapped: -14\nwrite kernel: -14\nread kernel: -14\nwrite huge: -14\nstat unmapped: -14\n"
              "open unmapped: -14\nuname kernel: -14\ngetcwd into code: -14\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

// The image's memory is its segment and its stack: nothing of the host's (its
// vDSO and vvar, its vsyscall page) and nothing else is there to be read.
TEST_F(Hostile, MemoryOutsideTheSegmentAndTheStackAnswersEfault) {
    test::Run r = run({"M\n", "q\n"});
    EXPECT_EQ(r.output,
              "page 0: -14\nbelow the segment: -14\npast the segment: -14\nthe host's vvar: -14\n"
              "the host's vDSO: -14\nbelow the stack's 8 MiB: -14\nabove the stack: -14\nthe vsyscall page: -14\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

TEST_F(Hostile, PathsWithoutTerminatorAreTooLong) {
    test::Run r = run({"l\n", "q\n"});
    EXPECT_EQ(r.output, "open 5000 bytes without NUL: -36\nopen 4095 bytes: -36\n");
}

TEST_F(Hostile, ClimbingAndLinksNeverLeaveTheRoot) {
    test::Run r = run({"u\n", "q\n"});
    EXPECT_EQ(r.output,
              "open climbing: -2\nopen link out: -2\nopen chain: -40\nmkdir climbing: 0\nchdir climbing: 0\n"
              "getcwd: 2\n/\n");
    EXPECT_TRUE(test::fs::is_directory(root() + "/escape"));
    expect_host_unchanged();
}

TEST_F(Hostile, DescriptorMisuseIsAnsweredWithErrorsAndTheTableIsBounded) {
    test::Run r = run({"f\n", "q\n"}, many_descriptors());
    EXPECT_EQ(r.output,
              "getdents64 console: -20\nlseek console: -29\nread output: -9\ngetdents64 count 1: -22\n"
              "close twice: -9\nopened: 62\nthen: -24\n");
    EXPECT_EQ(r.result.stats.opened, 63u);
    EXPECT_EQ(r.result.stats.closed, 63u);
}

TEST_F(Hostile, ATransferThatCannotBeDeliveredConsumesNothing) {
    host_.file("root/data", "0123456789abcdefghij\n");
    host_.file("root/folder/one", "");
    host_.file("random", "abc\n");
    hk::RunConfig options = test::config();
    options.random_source = host_.str() + "/random";
    test::Run r = run({"e\n", "next line\n", "q\n"}, options);
    EXPECT_EQ(r.output,
              "read unmapped: -14\nread into code: -14\nread after: 21\n0123456789abcdefghij\n"
              "getdents64 unmapped: -14\ngetdents64 after: 72\n"  // ".", ".." and "one", 24 bytes each
              "read device unmapped: -14\nread device after: 4\nabc\n"
              "read console unmapped: -14\nread console after: 10\nnext line\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

TEST_F(Hostile, ATransferRunningPastTheTopOfTheStackTakesOnlyWhatFitsBelowIt) {
    host_.file("root/data", "0123456789abcdefghij\n");
    host_.file("root/folder/one", "");
    test::Run r = run({"t\n", "q\n"});
    EXPECT_EQ(r.output,
              "read across the top: 8\n01234567read after: 13\n89abcdefghij\n"
              "getdents64 across the top: 24\ngetdents64 after: 48\n"  // one record of 24 bytes fits in 30
              "stat across the top: -14\nstat below the top: 0\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

TEST_F(Hostile, DescriptorsOpenOneWayRefuseTheOtherWithEbadf) {
    host_.file("root/data", "data\n");
    test::Run r = run({"a\n", "q\n"}, many_descriptors());
    EXPECT_EQ(r.output,
              "write device: -9\nwrite device unmapped: -9\nwrite file: -9\nwrite folder: -9\n"
              "write console input: -9\nread console output: -9\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

// What the image's "L" lines answer (linux_answers in hostile.cpp), each checked
// against Linux 6.18 on ext4 and tmpfs; where hostkernel differs on purpose, the
// line says so and the README's table lists it.
std::string open_flag_answers(const std::string& refused) {
    return "O_CREAT file: 2\nO_CREAT link: 2\nO_CREAT device: 2\nO_CREAT folder: -21\nO_CREAT /: -21\n"
           "O_CREAT folder/.: -21\nO_CREAT /dev: -21\nO_CREAT file/: -21\nO_CREAT|O_EXCL file: -17\n"
           "O_CREAT|O_EXCL folder: -17\nO_CREAT|O_EXCL link: -17\nO_CREAT|O_NOFOLLOW link: -40\n"
           "O_CREAT|O_DIRECTORY folder: -22\nO_CREAT in a missing folder: -2\nO_CREAT below a file: -20\n"
           "O_EXCL alone: 2\nO_APPEND: 2\n"
           // Differences: Linux creates the file, opens it for writing, truncates it.
           "O_CREAT missing: " + refused + "\nO_CREAT|O_EXCL missing: " + refused + "\nO_WRONLY: " + refused +
           "\nO_TRUNC: " + refused + "\n";
}

struct LinuxCase {
    const char* what;
    const char* line;
    bool read_only;
    std::string output;
};

const LinuxCase LINUX_CASES[] = {
    {"an O_PATH file is examined, not read, sought or listed", "L0\n", false,
     "O_PATH file: 2\nread: -9\nlseek: -9\ngetdents64: -9\nwrite: -9\nstat: 0\ntype: 8\nsize: 21\nclose: 0\n"},
    {"an O_PATH folder starts paths and is not listed", "L1\n", false,
     "O_PATH folder: 2\ngetdents64: -9\nread: -9\nopen in it: 3\nstat: 0\ntype: 4\nclose: 0\n"},
    {"O_PATH ignores other flags and names links and devices", "L2\n", false,
     "O_PATH with write flags: 2\nO_PATH missing: -2\nO_PATH|O_DIRECTORY file: -20\n"
     "O_PATH|O_NOFOLLOW link: 2\nstat: 0\ntype: 10\nsize: 4\n"
     "O_PATH device: 2\nread: -9\nstat: 0\ntype: 2\nsize: 0\n"},
    {"getdents64 counts above INT_MAX", "L3\n", false,
     "count INT_MAX: 72\ncount INT_MAX at the end: 0\ncount INT_MAX + 1: -22\ncount UINT_MAX: -22\n"
     "count 2^32 + 128: -22\n"  // a difference: Linux takes the low 32 bits, 128
     "count 2^64 - 1: -22\ncount 128: 72\n"},
    {"SEEK_DATA and SEEK_HOLE", "L4\n", false,
     "SEEK_DATA 0: 0\nSEEK_DATA 3: 3\nSEEK_HOLE 0: 21\nSEEK_HOLE 3: 21\nSEEK_DATA at the end: -6\n"
     "SEEK_HOLE past the end: -6\nSEEK_DATA -1: -6\nwhence 5: -22\n"
     "null SEEK_DATA 5: 0\nnull SEEK_HOLE 5: 0\nnull whence 5: -22\n"},
    {"a folder seeks as on tmpfs", "L5\n", false,
     "SEEK_CUR 0: 0\none record: 24\nSEEK_CUR 0: 1\nSEEK_CUR 1: 2\nnext record: 24\none\nSEEK_CUR -4: -22\n"
     "SEEK_END 0: -22\nSEEK_DATA 0: -22\nSEEK_HOLE 0: -22\nSEEK_CUR -3: 0\nfirst record: 24\n.\n"
     "dev SEEK_CUR 0: 0\n"},
    {"the CPU clocks and the others", "L6\n", false,
     "process read twice: 0\nlater: 1\nnanoseconds below 10^9: 1\ninto unmapped memory: -14\n"
     "thread read twice: 0\nlater: 1\nnanoseconds below 10^9: 1\ninto unmapped memory: -14\n"
     "CLOCK_TAI: 0\nclock 12: -22\nclock 12 into unmapped memory: -22\n"
     "clock -6 (the caller's CPU clock by pid 0): -22\n"},  // a difference: Linux answers it
    {"a file's position is where the image's reads left it", "L8\n", false,
     "read 4: 4\n0123\nSEEK_CUR 0: 4\nread 3: 3\n456\nSEEK_SET 1: 1\nread 2: 2\n12\nSEEK_CUR -1: 2\nread 1: 1\n2\n"
     "SEEK_END -2: 19\nread 8: 2\nj\nread at the end: 0\nSEEK_SET 30: 30\nread past the end: 0\n"
     "SEEK_CUR -29: 1\nread 1: 1\n1\nSEEK_CUR 0: 2\n"},
    {"open flags", "L7\n", false, open_flag_answers("-13")},
    {"open flags under --read-only", "L7\n", true, open_flag_answers("-30")},
};

TEST_F(Hostile, ServicesAnswerAsLinuxDoesOrAsTheReadmeSaysTheyDiffer) {
    host_.file("root/data", "0123456789abcdefghij\n");
    host_.file("root/folder/one", "");
    host_.link("root/data-link", "data");
    for (const auto& c : LINUX_CASES) {
        hk::RunConfig options = many_descriptors();  // a folder held open while a file in it is opened
        options.kernel.read_only = c.read_only;
        test::Run r = run({c.line, "q\n"}, options);
        EXPECT_EQ(r.output, c.output) << c.what;
        EXPECT_EQ(r.status(), 3) << c.what << r.result.report;
    }
    EXPECT_FALSE(test::fs::exists(root() + "/new"));
    expect_host_unchanged();
}

// The test process's own soft limit on a resource, set to soft (at most the hard
// limit) while the object lives, as `ulimit -S` would.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t soft) : resource_(resource) {
        getrlimit(resource_, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(soft, saved_.rlim_max);
        setrlimit(resource_, &changed);
    }
    ~SoftLimit() { setrlimit(resource_, &saved_); }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;

private:
    int resource_;
    rlimit saved_{};
};

// As deep as the image's "d/d/.../d" (DEEP_LEVELS in hostile.cpp).
constexpr int DEEP_LEVELS = 100;
constexpr rlim_t FEWER_DESCRIPTORS = 64;
static_assert(FEWER_DESCRIPTORS < DEEP_LEVELS);

TEST_F(Hostile, AFolderDeeperThanTheHostsDescriptorLimitIsOpenedEnteredAndClimbed) {
    std::string deep = "root";
    for (int i = 0; i < DEEP_LEVELS; i++) deep += "/d";
    host_.dir(deep);
    host_.file("root/d/top", "top\n");
    test::Run r;
    {
        SoftLimit fewer(RLIMIT_NOFILE, FEWER_DESCRIPTORS);
        r = run({"d\n", "q\n"});
    }
    EXPECT_EQ(r.output,
              "open deep: 2\nchdir deep: 0\ngetcwd deep: 201\nopen climbing: 2\nread: 4\ntop\n"
              "chdir ..: 0\nchdir ../../..: 0\ngetcwd: 193\nstat climbing down and up: 0\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
    expect_host_unchanged();
}

TEST_F(Hostile, BrokenImagesEndAsFaulted) {
    const std::pair<const char*, const char*> cases[] = {
        {"c\n", "SIGSEGV at rip"},
        {"s\n", "native system call 39"},
        {"r\n", "register contract broken: getpid: argument 6 (r9"},
        {"g\n", "SIGSEGV"},
        {"o\n", "descriptor 2 still open at _exit: the image holds at most one beyond 0 and 1 at a time"},
    };
    for (const auto& [input, report] : cases) {
        test::Run r = run({input, "x\n", "q\n"});
        EXPECT_EQ(r.result.outcome, hk::Outcome::Faulted) << input;
        EXPECT_EQ(r.status(), 126) << input;
        EXPECT_NE(r.result.report.find(report), std::string::npos) << input << r.result.report;
    }
    expect_host_unchanged();
}

// How a faulting instruction ends the run: its signal, and the address reported
// ("rip": the faulting instruction's own, as Linux gives for ud2 and a division).
struct FaultCase {
    const char* line;
    const char* name;
    const char* signal;
    const char* address;
};

TEST_F(Hostile, FaultingInstructionsFaultAlikeOnBothEngines) {
    const FaultCase cases[] = {
        {"P0\n", "cli", "SIGSEGV", "0x0"},
        {"P1\n", "hlt", "SIGSEGV", "0x0"},
        {"P2\n", "wrmsr", "SIGSEGV", "0x0"},
        {"P3\n", "rdmsr", "SIGSEGV", "0x0"},
        {"P4\n", "in", "SIGSEGV", "0x0"},
        {"P5\n", "swapgs", "SIGSEGV", "0x0"},
        {"P6\n", "ltr", "SIGSEGV", "0x0"},
        {"P7\n", "wbinvd", "SIGSEGV", "0x0"},
        {"P8\n", "mov cr0", "SIGSEGV", "0x0"},
        {"P9\n", "mov dr7", "SIGSEGV", "0x0"},
        {"F0\n", "ud2", "SIGILL", "rip"},
        {"F1\n", "division by zero", "SIGFPE", "rip"},
        {"F2\n", "int3", "SIGTRAP", "0x0"},
        {"F3\n", "jump to unmapped memory", "SIGSEGV", "0x1000"},
        {"F4\n", "write to the code", "SIGSEGV", "0x20000000"},
        {"F5\n", "jump to where the host's vDSO was", "SIGSEGV", "0x7ffff7ffd000"},
        {"F6\n", "jump above the stack", "SIGSEGV", "0x7ffffffff000"},
        {"c\n", "write to unmapped memory", "SIGSEGV", "0x10"},
        {"R\n", "ud2 after a trap", "SIGILL", "rip"},
    };
    const std::regex first_line("^hostkernel: image faulted: (SIG[A-Z]+) at rip (0x[0-9a-f]+), address (0x[0-9a-f]+)\n");
    for (const auto& c : cases) {
        test::Run here = run({c.line, "q\n"});
        EXPECT_EQ(here.status(), 126) << c.name << here.output;
        EXPECT_EQ(here.output, "") << c.name;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(here.result.report, m, first_line)) << c.name << here.result.report;
        EXPECT_EQ(m[1].str(), c.signal) << c.name;
        EXPECT_EQ(m[3].str(), std::string(c.address) == "rip" ? m[2].str() : c.address) << c.name;
        if (test::engine_under_test() != hk::EngineKind::Emulated) continue;  // the native engine is the reference
        hk::RunConfig native = test::config();
        native.engine = hk::EngineKind::Native;
        test::Run there = run({c.line, "q\n"}, native);
        EXPECT_EQ(here.result.report, there.result.report) << c.name;
    }
}

// An int $4 (the overflow trap, SIGSEGV without an address, delivered after it)
// just before an int 0x80 ends the run there, at the cd 80, on both engines: the
// int 0x80 after it never runs, and nothing is served, not even the _exit(42) or
// the write that its registers ask for.
struct TrapBeforeInt80Case {
    const char* name;
    std::vector<uint8_t> registers;  // the request's, before the int $4
};

TEST_F(Hostile, AnOverflowTrapJustBeforeAnInt80EndsTheRunAtTheInt80) {
    // The contract's zeros in rsi, rdx, r10, r8 and r9, then the request's rdi and rax.
    const std::vector<uint8_t> zeros = {0x31, 0xf6, 0x31, 0xd2, 0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9};
    const TrapBeforeInt80Case cases[] = {
        {"_exit(42)", {0xbf, 0x2a, 0x00, 0x00, 0x00, 0xb8, 0x0b, 0x00, 0x00, 0x00}},
        // mov $1,%edi; mov %rsp,%rsi; mov $1,%edx; mov $1,%eax: write(1, rsp, 1)
        {"write of one byte", {0xbf, 0x01, 0x00, 0x00, 0x00, 0x48, 0x89, 0xe6, 0xba, 0x01, 0x00, 0x00, 0x00, 0xb8,
                               0x01, 0x00, 0x00, 0x00}},
    };
    const std::vector<uint8_t> overflow_then_int80 = {0xcd, 0x04, 0xcd, 0x80};
    for (const auto& c : cases) {
        std::vector<uint8_t> code = zeros;
        code.insert(code.end(), c.registers.begin(), c.registers.end());
        const uint64_t int80_at = test::CODE_IMAGE_ENTRY + code.size() + 2;
        code.insert(code.end(), overflow_then_int80.begin(), overflow_then_int80.end());
        test::write_code_image(host_.path() / "code", code);
        auto run_on = [&](hk::EngineKind engine) {
            hk::RunConfig options = test::config();
            options.engine = engine;
            return test::run_image((host_.path() / "code").string(), root(), {}, options);
        };
        test::Run here = run_on(test::engine_under_test());
        EXPECT_EQ(here.status(), 126) << c.name << here.result.report;
        EXPECT_EQ(here.output, "") << c.name;
        EXPECT_TRUE(here.trace.empty()) << c.name;
        char first_line[96];
        std::snprintf(first_line, sizeof first_line, "hostkernel: image faulted: SIGSEGV at rip 0x%lx, address 0x0\n",
                      int80_at);
        EXPECT_TRUE(here.result.report.starts_with(first_line)) << c.name << "\n" << here.result.report;
        if (test::engine_under_test() == hk::EngineKind::Native) continue;  // the native engine is the reference
        test::Run there = run_on(hk::EngineKind::Native);
        EXPECT_EQ(here.result.report, there.result.report) << c.name;
        EXPECT_EQ(here.output, there.output) << c.name;
    }
}

// Whether this host emulates its vsyscall page (vsyscall=xonly or emulate): a
// child calls time() there and returns, or dies of SIGSEGV (vsyscall=none).
bool host_emulates_vsyscall() {
    pid_t child = fork();
    if (child == 0) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        auto time_call = reinterpret_cast<long (*)(long*)>(0xffffffffff600400UL);
        time_call(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The report with rax shown as value.
std::string with_rax(std::string report, uint64_t value) {
    const size_t at = report.find("  rax ");
    if (at == std::string::npos) return report;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016lx", value);
    return report.replace(at + 6, 16, hex);
}

// A call into the host's vsyscall page (into_the_vsyscall_page in hostile.cpp,
// its target in rax) faults at its address, as a fetch from a page the image does
// not have, with the same report on both engines, and the host makes no call for
// the image. But for one difference (the README's Engines): where the host
// emulates the page and would take the call, the native engine's rax is the
// -ENOSYS that the host put there before the image's filter stopped the call.
struct VsyscallCase {
    const char* line;
    const char* name;
    uint64_t target;
    bool host_would_call;  // false: the host refuses it itself, leaving the registers be
};

TEST_F(Hostile, ACallIntoTheHostsVsyscallPageFaultsAtItsAddressOnBothEngines) {
    const VsyscallCase cases[] = {
        {"V0\n", "gettimeofday", 0xffffffffff600000UL, true},
        {"V1\n", "time", 0xffffffffff600400UL, true},
        {"V2\n", "getcpu", 0xffffffffff600800UL, true},
        {"V3\n", "a jump to gettimeofday", 0xffffffffff600000UL, true},
        {"V4\n", "a misaligned entry", 0xffffffffff600010UL, false},
        {"V5\n", "gettimeofday with a kernel pointer", 0xffffffffff600000UL, false},
    };
    constexpr uint64_t ENOSYS_RESULT = -38UL;
    const bool emulates = host_emulates_vsyscall();
    for (const auto& c : cases) {
        const uint64_t native_rax = c.host_would_call && emulates ? ENOSYS_RESULT : c.target;
        test::Run here = run({c.line, "q\n"});
        EXPECT_EQ(here.status(), 126) << c.name << here.result.report;
        EXPECT_EQ(here.output, "") << c.name;
        char first_line[96];
        std::snprintf(first_line, sizeof first_line, "hostkernel: image faulted: SIGSEGV at rip 0x%lx, address 0x%lx\n",
                      c.target, c.target);
        EXPECT_TRUE(here.result.report.starts_with(first_line)) << c.name << "\n" << here.result.report;
        const bool native = test::engine_under_test() == hk::EngineKind::Native;
        EXPECT_EQ(here.result.report, with_rax(here.result.report, native ? native_rax : c.target)) << c.name;
        if (native) continue;
        hk::RunConfig on_native = test::config();
        on_native.engine = hk::EngineKind::Native;
        test::Run there = run({c.line, "q\n"}, on_native);
        EXPECT_EQ(there.result.report, with_rax(here.result.report, native_rax)) << c.name;
    }
}

// The register dump's line of rcx to rdi, as the fault report prints it.
std::string scratch_line(uint64_t rcx, uint64_t rdx, uint64_t rsi, uint64_t rdi) {
    char line[96];
    std::snprintf(line, sizeof line, "  rcx %016lx  rdx %016lx  rsi %016lx  rdi %016lx\n", rcx, rdx, rsi, rdi);
    return line;
}

// The image fills every register, calls getpid (its second call) and faults at
// once: the report shows the registers as the trap left them.
TEST_F(Hostile, TheTrapPoisonsWhatItMayChangeAndKeepsTheRest) {
    constexpr uint64_t GETPID_SEQ = 2;
    auto poison = [](uint64_t reg) { return test::documented_poison(GETPID_SEQ, reg); };
    const std::string kept_by_trap = "  rbp 000000000000b0b0  ";
    const std::string flags_set_by_xor = "eflags 00000246";
    test::Run poisoned = run({"R\n"});
    const std::string& report = poisoned.result.report;
    EXPECT_NE(report.find(scratch_line(poison(1), poison(2), poison(6), poison(7))), std::string::npos) << report;
    char rest[160];
    std::snprintf(rest, sizeof rest, "r8  %016lx  r9  %016lx  r10 %016lx\n  r11 %016lx  r12 0000000000001212",
                  poison(8), poison(9), poison(10), poison(11));
    EXPECT_NE(report.find(kept_by_trap + rest), std::string::npos) << report;
    EXPECT_NE(report.find("rax 0000000000000001  rbx 000000000000bbbb"), std::string::npos) << report;
    EXPECT_NE(report.find("r13 0000000000001313  r14 0000000000001414\n  r15 0000000000001515"), std::string::npos)
        << report;
    // Call 2 sets PF alone of the arithmetic flags (bit k of the number: the k-th of CF, PF,
    // AF, ZF, SF, OF); IF and the reserved bit 1 stay.
    EXPECT_NE(report.find("eflags 00000206"), std::string::npos) << report;
    EXPECT_EQ(report.find(flags_set_by_xor), std::string::npos) << report;

    hk::RunConfig keep = test::config();
    keep.keep_registers = true;
    const std::string kept = run({"R\n"}, keep).result.report;
    EXPECT_NE(kept.find(scratch_line(0xcccc, 0, 0, 0)), std::string::npos) << kept;
    EXPECT_NE(kept.find(kept_by_trap + "r8  0000000000000000  r9  0000000000000000  r10 0000000000000000\n"
                                       "  r11 0000000000001111"),
              std::string::npos)
        << kept;
    EXPECT_NE(kept.find(flags_set_by_xor), std::string::npos) << kept;
}

// The image writes "kept\n" twice, its descriptor loaded once: in rdi, which the
// trap may change, or in rbx, which it keeps.
TEST_F(Hostile, AValueKeptInRdiAcrossATrapIsLostUnlessRegistersAreKept) {
    hk::RunConfig keep = test::config();
    keep.keep_registers = true;
    test::Run rdi = run({"K0\n", "q\n"});
    EXPECT_EQ(rdi.output, "kept\n");
    EXPECT_EQ(rdi.status(), 126);
    EXPECT_NE(rdi.result.report.find("register contract broken: write: argument 1 (rdi = 0xbad0"), std::string::npos)
        << rdi.result.report;
    const std::pair<const char*, hk::RunConfig> passing[] = {
        {"K0\n", keep},
        {"K1\n", test::config()},
        {"K1\n", keep},
    };
    for (const auto& [line, options] : passing) {
        test::Run r = run({line, "q\n"}, options);
        EXPECT_EQ(r.output, "kept\nkept\n") << line << options.keep_registers;
        EXPECT_EQ(r.status(), 3) << line << r.result.report;
    }
}

// The word at offset in a start-up block's bytes, 0 past their end.
uint64_t word_at(const std::string& bytes, size_t offset) {
    uint64_t word = 0;
    if (offset + sizeof word <= bytes.size()) std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

// Checks the bytes of a start-up block at sp against its layout, read as the image
// reads it: argc, argv's pointers and a null, envp's pointers and a null; above
// them the strings one after another, argv's then envp's; zeros everywhere else.
void expect_startup_layout(uint64_t sp, const std::string& bytes, const std::vector<std::string>& argv,
                           const std::vector<std::string>& envp) {
    const size_t words_end = 8 * (1 + argv.size() + 1 + envp.size() + 1);
    ASSERT_GE(bytes.size(), words_end);
    std::string unexplained = bytes;  // what the layout does not account for, each part it does cleared
    EXPECT_EQ(word_at(bytes, 0), argv.size()) << "argc";
    size_t offset = 8;
    uint64_t next_string = word_at(bytes, offset);
    EXPECT_GE(next_string, sp + words_end) << "the strings lie above the words";
    for (const auto* list : {&argv, &envp}) {
        for (const auto& text : *list) {
            const uint64_t pointer = word_at(bytes, offset);
            EXPECT_EQ(pointer, next_string) << text;
            if (pointer < sp || pointer - sp + text.size() + 1 > bytes.size()) {
                ADD_FAILURE() << text << ": pointer 0x" << std::hex << pointer << " outside the block";
                return;
            }
            EXPECT_EQ(bytes.substr(pointer - sp, text.size() + 1), text + std::string(1, '\0')) << text;
            unexplained.replace(pointer - sp, text.size(), text.size(), '\0');
            next_string = pointer + text.size() + 1;
            offset += 8;
        }
        EXPECT_EQ(word_at(bytes, offset), 0u) << "the null after the pointers";
        offset += 8;
    }
    unexplained.replace(0, words_end, words_end, '\0');
    EXPECT_EQ(unexplained, std::string(bytes.size(), '\0')) << "bytes beyond the words and strings";
}

// The image prints its arguments and environment, its rsp at entry and every byte
// from there to the stack's top: argc, argv, a null, envp, a null, the strings,
// zeros; no host path, no auxiliary vector; the same on both engines.
TEST_F(Hostile, TheStartUpBlockIsTheEnginesOwnAndHoldsNothingOfTheHost) {
    const std::string name = test::fs::path(test::hostile_image()).filename().string();
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{}, {}},
        {{"-l", "", "two words"}, {}},
        {{}, {"HOME=/", "EMPTY="}},
        {{"x"}, {"A=1"}},
    };
    for (const auto& [args, env] : cases) {
        hk::StartupArgs startup{{name}, env};
        startup.argv.insert(startup.argv.end(), args.begin(), args.end());
        hk::StartupBlock block = hk::startup_block(hk::STACK_TOP, startup);
        hk::RunConfig options = test::config();
        options.args = args;
        options.env = env;
        test::Run r = run({"b\n", "q\n"}, options);
        std::string expected = "argc: " + std::to_string(startup.argv.size()) + "\n";
        for (const auto& a : startup.argv) expected += "argv: " + a + "\n";
        for (const auto& e : env) expected += "envp: " + e + "\n";
        expected += "rsp: " + std::to_string(block.sp) + "\n" + std::string(block.bytes.begin(), block.bytes.end());
        EXPECT_EQ(r.output, expected) << startup.argv.size() << " arguments, " << env.size() << " variables";
        // The same, read from the output alone.
        const size_t rsp_line = r.output.find("\nrsp: ");
        ASSERT_NE(rsp_line, std::string::npos) << r.output;
        const size_t block_start = r.output.find('\n', rsp_line + 1) + 1;
        const uint64_t sp = std::stoull(r.output.substr(rsp_line + 6, block_start - rsp_line - 7));
        const std::string bytes = r.output.substr(block_start);
        EXPECT_EQ(sp % 16, 0u);
        EXPECT_EQ(sp + bytes.size(), hk::STACK_TOP);
        expect_startup_layout(sp, bytes, startup.argv, env);
        for (const std::string& host_path : {host_.str(), test::hostile_image()})
            EXPECT_EQ(bytes.find(host_path), std::string::npos) << host_path;
        EXPECT_EQ(r.result.stats.initial_sp, block.sp);
        EXPECT_EQ(block.sp % 16, 0u);
        EXPECT_EQ(r.status(), 3) << r.result.report;
    }
}

// Linux's limits on a start-up block: 128 KiB a string, 2 MiB in all.
TEST_F(Hostile, AStartUpBlockBeyondLinuxsLimitsIsRefused) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{std::string(128 * 1024, 'a')}, "an argument or environment string is longer than 128 KiB"},
        {std::vector<std::string>(17, std::string(128 * 1024 - 1, 'a')),
         "the arguments and environment take more than the 2 MiB a start-up block may"},
    };
    for (const auto& [args, message] : cases) {
        hk::RunConfig options = test::config();
        options.args = args;
        test::Run r = run({"q\n"}, options);
        EXPECT_EQ(r.status(), 125);
        EXPECT_EQ(r.result.report, "hostkernel: " + message + "\n");
    }
    hk::RunConfig at_limit = test::config();
    at_limit.args = std::vector<std::string>(15, std::string(128 * 1024 - 1, 'a'));
    EXPECT_EQ(run({"q\n"}, at_limit).status(), 3) << "within the limits";
}

TEST_F(Hostile, RecursionEndsAt8MiBOfStackWhateverHostkernelsOwnLimit) {
    SoftLimit unlimited(RLIMIT_STACK, RLIM_INFINITY);  // as `ulimit -s unlimited`, where the host allows
    test::Run r = run({"g\n"});
    ASSERT_EQ(r.result.outcome, hk::Outcome::Faulted) << r.result.report;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.result.report, m, std::regex("^hostkernel: image faulted: SIGSEGV at rip 0x[0-9a-f]+, address 0x([0-9a-f]+)\n")))
        << r.result.report;
    uint64_t depth = hk::STACK_TOP - std::stoull(m[1].str(), nullptr, 16);
    EXPECT_GT(depth, hk::STACK_SIZE);
    EXPECT_LE(depth, hk::STACK_SIZE + 4096) << r.result.report;
}

TEST_F(Hostile, AnImageThatNeverTrapsEndsAtTheTimeout) {
    hk::RunConfig options = test::config();
    options.timeout_seconds = 0.3;
    test::Run r = run({"z\n"}, options);
    EXPECT_EQ(r.result.outcome, hk::Outcome::Timeout);
    EXPECT_EQ(r.status(), 124);
}

}  // namespace
