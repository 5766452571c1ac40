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

TEST_F(Hostile, DescriptorsOpenOneWayRefuseTheOtherWithEbadf) {
    host_.file("root/data", "data\n");
    test::Run r = run({"a\n", "q\n"}, many_descriptors());
    EXPECT_EQ(r.output,
              "write device: -9\nwrite device unmapped: -9\nwrite file: -9\nwrite folder: -9\n"
              "write console input: -9\nread console output: -9\n");
    EXPECT_EQ(r.status(), 3) << r.result.report;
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
