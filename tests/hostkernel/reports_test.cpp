// Reports that say why: a broken contract whose value is the poison an earlier
// answer left.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace {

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
            expected += std::string("hostkernel: that value is the poison that ") + c.origin +
                        ": the image relied on a register that the trap may change (rcx, rdx, rsi, rdi, r8 to r11, "
                        "the arithmetic flags) keeping its value; --keep-registers keeps them, or the image must save "
                        "the value across the trap\n";
        const std::string& report = r.result.report;
        EXPECT_EQ(report.substr(0, report.find("  rip ")), expected) << c.line << c.keep_registers;
    }
}

}  // namespace
