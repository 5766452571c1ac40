// The same code on both engines: the same status, console output and fault report,
// byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// mov $0x1111,%rax; mov $5,%rbx; add $1,%rbx: registers and flags a report must show
// as they were before the faulting instruction (rax before an in, flags 0x206).
const Bytes SETUP = {0x48, 0xc7, 0xc0, 0x11, 0x11, 0x00, 0x00, 0x48, 0xc7, 0xc3,
                     0x05, 0x00, 0x00, 0x00, 0x48, 0x83, 0xc3, 0x01};
// write(1, %rsp, 1): one byte of output, the start-up block's argc.
const Bytes WRITE_ONE = {0xbf, 0x01, 0x00, 0x00, 0x00, 0x48, 0x89, 0xe6, 0xba, 0x01,
                         0x00, 0x00, 0x00, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xcd, 0x80};
// The contract's zeros, then _exit(42).
const Bytes EXIT_42 = {0x31, 0xf6, 0x31, 0xd2, 0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9,
                       0xbf, 0x2a, 0x00, 0x00, 0x00, 0xb8, 0x0b, 0x00, 0x00, 0x00, 0xcd, 0x80};
const Bytes MOV_60_DX = {0x66, 0xba, 0x60, 0x00};  // mov $0x60,%dx

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

test::Run run_code(const Bytes& code, hk::EngineKind engine) {
    test::TempDir dir;
    test::write_code_image(dir.path() / "code", code);
    hk::RunConfig options = test::config();
    options.engine = engine;
    return test::run_image((dir.path() / "code").string(), dir.str(), {}, options);
}

// The report's first line for a fault at rip with address.
std::string fault_line(const char* signal, uint64_t rip, uint64_t address) {
    char line[128];
    std::snprintf(line, sizeof line, "hostkernel: image faulted: %s at rip 0x%lx, address 0x%lx\n", signal,
                  static_cast<unsigned long>(rip), static_cast<unsigned long>(address));
    return line;
}

// A port instruction at ring 3 with I/O privilege 0, and an int to a vector that
// Linux gives ring 3 no gate for: a protection fault (SIGSEGV, no address) before it
// runs, whatever its operands, its count or the memory they name; with a lock prefix
// an invalid instruction (SIGILL at its address). int $4 is the overflow trap: SIGSEGV
// without an address, after it. Nothing later runs: not the write, not the _exit.
// What comes before the instruction leaves the flags as SETUP made them.
enum class Fault { Protection, Invalid, OverflowTrap };

struct FaultCase {
    const char* name;
    Bytes before;  // after SETUP, before the faulting instruction
    Bytes instruction;
    Fault fault = Fault::Protection;
};

TEST(EngineAgreement, APortInstructionOrAForbiddenIntFaultsAtItselfAndTheImageIsServedNothingMore) {
    const FaultCase cases[] = {
        {"in $0x60,%al", {}, {0xe4, 0x60}},
        {"in (%dx),%eax", MOV_60_DX, {0xed}},
        {"out %al,$0x80", {}, {0xe6, 0x80}},
        {"out %ax,(%dx)", MOV_60_DX, {0x66, 0xef}},
        {"in with a REX and an operand-size prefix", {}, {0x48, 0x66, 0xe4, 0x60}},
        // lea 0(%rip),%rdi: the insb's own read-only bytes.
        {"insb into read-only memory", joined({MOV_60_DX, {0x48, 0x8d, 0x3d, 0, 0, 0, 0}}), {0x6c}},
        {"rep insb with a count of 0", joined({MOV_60_DX, {0xb9, 0, 0, 0, 0}}), {0xf3, 0x6c}},  // mov $0,%ecx
        // mov $0x10,%rsi; mov $5,%ecx: from unmapped memory.
        {"rep outsb from unmapped memory", joined({MOV_60_DX, {0x48, 0xc7, 0xc6, 0x10, 0, 0, 0, 0xb9, 5, 0, 0, 0}}),
         {0xf3, 0x6e}},
        {"lock in", {}, {0xf0, 0xe4, 0x60}, Fault::Invalid},
        {"int $0xaa", {}, {0xcd, 0xaa}},
        {"int $0x0d, the protection fault's vector", {}, {0xcd, 0x0d}},
        {"int $0xaa with an operand-size prefix", {}, {0x66, 0xcd, 0xaa}},
        {"lock int $0xaa", {}, {0xf0, 0xcd, 0xaa}, Fault::Invalid},
        {"int $4", {}, {0xcd, 0x04}, Fault::OverflowTrap},
    };
    for (const auto& c : cases) {
        const uint64_t at = test::CODE_IMAGE_ENTRY + SETUP.size() + c.before.size();
        const std::string first_line = c.fault == Fault::Invalid        ? fault_line("SIGILL", at, at)
                                       : c.fault == Fault::OverflowTrap ? fault_line("SIGSEGV", at + c.instruction.size(), 0)
                                                                        : fault_line("SIGSEGV", at, 0);
        test::Run here = run_code(joined({SETUP, c.before, c.instruction, WRITE_ONE, EXIT_42}), test::engine_under_test());
        EXPECT_EQ(here.status(), 126) << c.name << here.result.report;
        EXPECT_EQ(here.output, "") << c.name;
        EXPECT_TRUE(here.result.report.starts_with(first_line)) << c.name << "\n" << here.result.report;
        EXPECT_NE(here.result.report.find("rax 0000000000001111  rbx 0000000000000006"), std::string::npos)
            << c.name << "\n" << here.result.report;
        EXPECT_NE(here.result.report.find("eflags 00000206"), std::string::npos) << c.name << "\n" << here.result.report;
        if (test::engine_under_test() == hk::EngineKind::Native) continue;  // the native engine is the reference
        test::Run there = run_code(joined({SETUP, c.before, c.instruction, WRITE_ONE, EXIT_42}), hk::EngineKind::Native);
        EXPECT_EQ(here.result.report, there.result.report) << c.name;
    }
}

}  // namespace
