// The probe image through the trace: every wrapper's registers, results returned
// whole, the string routines, and the number routines' calls.
#include <gtest/gtest.h>

#include "harness.h"

namespace {



// The comparison loop looks for this exact value, so no row may use it as a real argument.
constexpr uint64_t ANY = 0xA11A11A11A11A11AULL;  // a pointer: any non-zero value
constexpr uint64_t NEG1 = 0xffffffffffffffffULL;
// AT_FDCWD is -100; sign-extended to 64 bits it is 2^64 - 100, which ends in 0x9c. The read row
// uses it too, because the probe passes -100 as that descriptor.
constexpr uint64_t FDCWD = 0xffffffffffffff9cULL;
// An unsigned 32-bit argument arrives zero-extended, with the upper half of its register clear,
// where a signed -1 arrives as NEG1.
constexpr uint64_t U32MAX = 0xffffffffULL;

// One trap as the trace should show it: the service name and all six argument registers. A
// register the service does not use is expected to be 0, so a wrapper that leaves it unset fails.
struct Expected {
    const char* name;
    std::array<uint64_t, 6> args;
};

// Rows stand in the order of the calls in the probe's call_every_wrapper and are matched by index
// from the first trap on. A call added, removed or moved there needs the same change here.
const Expected WRAPPERS[] = {
    {"read", {FDCWD, ANY, 0, 0, 0, 0}},
    {"write", {1, ANY, 2, 0, 0, 0}},
    {"openat", {FDCWD, ANY, 0, 0, 0, 0}},
    {"close", {NEG1, 0, 0, 0, 0, 0}},
    {"lseek", {NEG1, static_cast<uint64_t>(-5), 2, 0, 0, 0}},
    {"newfstatat", {FDCWD, ANY, ANY, 0x100, 0, 0}},
    {"getdents64", {NEG1, ANY, 64, 0, 0, 0}},
    {"mmap", {0, 4096, 3, 0x22, NEG1, 0}},
    {"mprotect", {0, 4096, NEG1, 0, 0, 0}},
    {"munmap", {0, 4096, 0, 0, 0, 0}},
    {"brk", {0, 0, 0, 0, 0, 0}},
    {"fork", {0, 0, 0, 0, 0, 0}},
    {"execve", {ANY, 0, 0, 0, 0, 0}},
    {"wait4", {NEG1, 0, 0, 0, 0, 0}},
    {"getpid", {0, 0, 0, 0, 0, 0}},
    {"clock_gettime", {1, ANY, 0, 0, 0, 0}},
    {"uname", {ANY, 0, 0, 0, 0, 0}},
    {"reboot", {U32MAX, U32MAX, U32MAX, 0, 0, 0}},
    {"getuid", {0, 0, 0, 0, 0, 0}},
    {"geteuid", {0, 0, 0, 0, 0, 0}},
    {"getgid", {0, 0, 0, 0, 0, 0}},
    {"getegid", {0, 0, 0, 0, 0, 0}},
    {"setuid", {U32MAX, 0, 0, 0, 0, 0}},
    {"setgid", {U32MAX, 0, 0, 0, 0, 0}},
    {"chdir", {ANY, 0, 0, 0, 0, 0}},
    {"getcwd", {ANY, 128, 0, 0, 0, 0}},
    {"mkdirat", {FDCWD, ANY, 0755, 0, 0, 0}},  // mkdirat(AT_FDCWD, p, 0755)
    {"mkdirat", {FDCWD, ANY, 0755, 0, 0, 0}},  // mkdir(p, 0755): the same service, the same registers
    {"gettid", {0, 0, 0, 0, 0, 0}},
};

// The probe runs once for the whole suite and the tests only read its trace and output. A test
// that needs other options starts a run of its own.
class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new test::TempDir;
        hk::RunConfig options = test::config();
        // As bits this is 0x8000000000000001, the number the probe compares gettid's result with.
        // Its highest and lowest bits are set, so a result cut to 32 bits would arrive as 1 and
        // fail.
        options.injections = test::injections({"gettid:retval=-9223372036854775807"});
        run_ = new test::Run(test::run_image(test::probe_image(), root_->str(), {}, options));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete root_;
    }
    static test::TempDir* root_;
    static test::Run* run_;
};
test::TempDir* Probe::root_ = nullptr;
test::Run* Probe::run_ = nullptr;

TEST_F(Probe, EndsWithItsExitStatus) {
    EXPECT_EQ(run_->result.outcome, hk::Outcome::Exited) << run_->result.report;
    EXPECT_EQ(run_->status(), 7);
}

TEST_F(Probe, EveryWrapperFillsTheRegistersByTheConvention) {
    // Without this a short trace would be indexed past its end below.
    ASSERT_GE(run_->trace.size(), std::size(WRAPPERS));
    for (size_t i = 0; i < std::size(WRAPPERS); i++) {
        const auto& want = WRAPPERS[i];
        const auto& got = run_->trace[i];
        // A wrong name ends the test at once, since one missing or extra trap would shift the rows
        // that follow.
        ASSERT_EQ(got.name, want.name) << "call " << i;
        for (size_t a = 0; a < 6; a++) {
            if (want.args[a] == ANY) {
                EXPECT_NE(got.args[a], 0u) << want.name << " argument " << a + 1;
            } else {
                EXPECT_EQ(got.args[a], want.args[a]) << want.name << " argument " << a + 1;
            }
        }
    }
}

TEST_F(Probe, MkdirAndMkdiratWithFdcwdPutIdenticalRegisters) {
    auto calls = run_->calls("mkdirat");
    ASSERT_EQ(calls.size(), 2u);
    // The whole register set is compared, path pointer included, so the probe's two "probe-dir"
    // literals must also share one address.
    EXPECT_EQ(calls[0].args, calls[1].args);
    EXPECT_EQ(calls[0].ret, 0);
    // The first call made the folder, so the second finds it there. That shows both names reached
    // the same path.
    EXPECT_EQ(calls[1].ret, -EEXIST);
}

TEST_F(Probe, UnimplementedServicesAnswerEnosys) {
    // The probe calls each of these once, so a single record is expected.
    for (const char* name : {"mmap", "mprotect", "munmap", "brk", "fork", "execve", "wait4", "setuid", "setgid"}) {
        auto calls = run_->calls(name);
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0].ret, -ENOSYS) << name;
    }
}

TEST_F(Probe, InjectedResultIsMarkedAndReturnedBitForBit) {
    auto calls = run_->calls("gettid");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].injected);
    // The trace shows what was injected; only the probe's own comparison shows what the wrapper
    // returned to its caller.
    EXPECT_NE(run_->output.find("ok negative result returned whole\n"), std::string::npos) << run_->output;
}

TEST_F(Probe, GetcwdTakesABufferOfThePathAndItsNulExactly) {
    EXPECT_NE(run_->output.find("ok getcwd fills an exact buffer\n"), std::string::npos) << run_->output;
    EXPECT_NE(run_->output.find("ok getcwd one byte short answers ERANGE, storing nothing\n"), std::string::npos)
        << run_->output;
    auto calls = run_->calls("getcwd");
    // The first call is the one among the wrappers, with 128 bytes; the next two offer 2 bytes and
    // then 1. A result of 2 counts the slash and its NUL.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].ret, 2);
    EXPECT_EQ(calls[2].ret, -ERANGE);
}

TEST_F(Probe, EveryRegisterTheTrapMayChangeHoldsThePoisonOfItsCall) {
    size_t at = 0;
    // The search stops at the second getpid: the first is in the wrapper list, the second is
    // show_poison's, and a later one belongs to the selector check. The counter rises only on
    // getpid records, because && skips it for other names.
    int getpids = 0;
    while (at < run_->trace.size() && (run_->trace[at].name != "getpid" || ++getpids < 2)) at++;
    ASSERT_LT(at, run_->trace.size()) << "the probe's second getpid";
    // Sequence numbers start at 1 while the trace is indexed from 0. The poison is computed from
    // this number, so an offset of one would change the expected values.
    const uint64_t seq = at + 1;
    EXPECT_EQ(run_->trace[at].seq, seq);
    std::string want = "poison";
    // These are the x86-64 encodings of rcx, rdx, rsi, rdi and r8 to r11, in the order the probe
    // prints them. Register 0, rax, is left out because it carries the result.
    for (uint64_t reg : {1, 2, 6, 7, 8, 9, 10, 11}) want += " " + std::to_string(test::documented_poison(seq, reg));
    EXPECT_NE(run_->output.find(want + "\n"), std::string::npos) << "want " << want << " in\n" << run_->output;

    // The probe clears the eight registers before its trap, so with keep_registers set it must
    // read back eight zeros.
    hk::RunConfig keep = test::config();
    keep.keep_registers = true;
    test::TempDir root;
    test::Run kept = test::run_image(test::probe_image(), root.str(), {}, keep);
    EXPECT_NE(kept.output.find("poison 0 0 0 0 0 0 0 0\n"), std::string::npos) << kept.output;
}

TEST_F(Probe, ATrapIsAnsweredWhateverSelectorTheImageLeftInEs) {
    EXPECT_NE(run_->output.find("ok a trap with a null selector of RPL 1 in es is answered\n"), std::string::npos)
        << run_->output << run_->result.report;
}

TEST_F(Probe, StringRoutinesKeepTheirContracts) {
    EXPECT_EQ(run_->output.find("FAIL"), std::string::npos) << run_->output;
    // A probe that stopped early would print no FAIL either. This line comes from the last string
    // check, so finding it shows that the checks ran to their end.
    EXPECT_NE(run_->output.find("ok streq\n"), std::string::npos) << run_->output;
}

TEST_F(Probe, NumbersPrintAtTheirExtremesOneWritePerDigit) {
    const std::string numbers = "0|-1|-9223372036854775808|18446744073709551615|status: -2\n";
    // The subtraction below is unsigned and would wrap on a shorter output.
    ASSERT_GE(run_->output.size(), numbers.size());
    EXPECT_EQ(run_->output.substr(run_->output.size() - numbers.size()), numbers);
    // After the string checks: each digit, sign and separator is a write of its own,
    // then write_status's three strings, then two writes of 0 bytes (null and empty).
    auto writes = run_->calls("write");
    // The numbers take 1 write for 0, 2 for -1, 20 for the minimum (a sign and 19 digits) and 20
    // for the maximum: 43. With 4 separators, 5 writes for the status line and the 2 empty ones,
    // the tail is 54 writes.
    size_t digits = 1 + 2 + 20 + 20, separators = 4, status = 3 + 2;
    ASSERT_GE(writes.size(), digits + separators + status + 2);
    // Counting back from the end works because write_numbers is the last thing the probe does
    // before _exit.
    auto tail = std::vector<hk::TraceRecord>(writes.end() - static_cast<long>(digits + separators + status + 2), writes.end());
    for (size_t i = 0; i < tail.size() - 2; i++) {
        const auto& data = tail[i].data.value_or("");
        bool one_byte = data.size() == 1;
        bool string_piece = data == "status" || data == ": " || data == "\n";
        EXPECT_TRUE(one_byte || string_piece) << "write " << i << ": '" << data << "'";
    }
    // Register 3 of write is the byte count: a null string and an empty one each still make a
    // call, with length 0.
    EXPECT_EQ(tail[tail.size() - 2].args[2], 0u);
    EXPECT_EQ(tail[tail.size() - 1].args[2], 0u);
}

}  // namespace
