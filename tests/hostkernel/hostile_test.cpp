// hostkernel under a hostile image: every attempt is answered with an error or
// ends the run with its fault status, and nothing outside the root changes.
#include <gtest/gtest.h>
#include <sys/resource.h>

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
    test::Run r = run({"f\n", "q\n"});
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

TEST_F(Hostile, DescriptorsOpenOneWayRefuseTheOtherWithEbadf) {
    host_.file("root/data", "data\n");
    test::Run r = run({"a\n", "q\n"});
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
    {"open flags", "L7\n", false, open_flag_answers("-13")},
    {"open flags under --read-only", "L7\n", true, open_flag_answers("-30")},
};

TEST_F(Hostile, ServicesAnswerAsLinuxDoesOrAsTheReadmeSaysTheyDiffer) {
    host_.file("root/data", "0123456789abcdefghij\n");
    host_.file("root/folder/one", "");
    host_.link("root/data-link", "data");
    for (const auto& c : LINUX_CASES) {
        hk::RunConfig options = test::config();
        options.kernel.read_only = c.read_only;
        test::Run r = run({c.line, "q\n"}, options);
        EXPECT_EQ(r.output, c.output) << c.what;
        EXPECT_EQ(r.status(), 3) << c.what << r.result.report;
    }
    EXPECT_FALSE(test::fs::exists(root() + "/new"));
    expect_host_unchanged();
}

// The soft limit on host descriptors, lowered while the object lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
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
        DescriptorLimit limit(FEWER_DESCRIPTORS);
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
        {"o\n", "descriptors 2 stayed open, unused, across two console reads"},
    };
    for (const auto& [input, report] : cases) {
        test::Run r = run({input, "x\n", "q\n"});
        EXPECT_EQ(r.result.outcome, hk::Outcome::Faulted) << input;
        EXPECT_EQ(r.status(), 126) << input;
        EXPECT_NE(r.result.report.find(report), std::string::npos) << input << r.result.report;
    }
    expect_host_unchanged();
}

TEST_F(Hostile, PrivilegedInstructionsFaultAlikeOnBothEngines) {
    const char* names[] = {"cli", "hlt", "wrmsr", "rdmsr", "in", "swapgs", "ltr", "wbinvd", "mov cr0", "mov dr7"};
    for (char which = '0'; which <= '9'; which++) {
        std::string line = std::string("P") + which + "\n";
        const char* name = names[which - '0'];
        test::Run here = run({line, "q\n"});
        EXPECT_EQ(here.status(), 126) << name << here.output;
        EXPECT_EQ(here.output, "") << name;
        EXPECT_TRUE(here.result.report.starts_with("hostkernel: image faulted: SIGSEGV at rip 0x2000"))
            << name << here.result.report;
        hk::RunConfig native = test::config();
        native.engine = hk::EngineKind::Native;
        test::Run there = test::run_image(test::hostile_image(), root(), {line, "q\n"}, native);
        EXPECT_EQ(here.result.report, there.result.report) << name;
    }
}

TEST_F(Hostile, TheStartUpBlockIsTheEnginesOwnAndHoldsNothingOfTheHost) {
    const std::string name = test::fs::path(test::hostile_image()).filename().string();
    hk::StartupBlock block = hk::startup_block(hk::STACK_TOP, name);
    test::Run r = run({"b\n", "q\n"});
    // The image prints its rsp at entry and every byte from there to the stack's
    // top: argc, argv[0], two nulls, the name, zeros; no host path, no auxiliary vector.
    std::string expected = "argc: 1\nargv[0]: " + name + "\nrsp: " + std::to_string(block.sp) + "\n" +
                           std::string(block.bytes.begin(), block.bytes.end());
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.result.stats.initial_sp, block.sp);
    EXPECT_EQ(r.status(), 3) << r.result.report;
}

// The test process's own soft stack limit raised to its hard limit (unlimited,
// where the host allows), as `ulimit -s unlimited` would, for as long as it lives.
class RaisedStackLimit {
public:
    RaisedStackLimit() {
        getrlimit(RLIMIT_STACK, &saved_);
        rlimit raised{saved_.rlim_max, saved_.rlim_max};
        setrlimit(RLIMIT_STACK, &raised);
    }
    ~RaisedStackLimit() { setrlimit(RLIMIT_STACK, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(Hostile, RecursionEndsAt8MiBOfStackWhateverHostkernelsOwnLimit) {
    RaisedStackLimit unlimited;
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
