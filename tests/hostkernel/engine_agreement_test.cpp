// The same code on both engines: the same status, console output and fault report,
// byte for byte; and where the emulated CPU is not the host's, what each engine does.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>

#include "engine/engine.h"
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
// an invalid instruction (SIGILL at its address), as is a lock prefix on any
// instruction but the read-modify-writes of memory that take one. int $4 is the
// overflow trap: SIGSEGV without an address, after it; int1 (icebp) the debug trap:
// SIGTRAP after it, at that address. A syscall is the native system call, reported
// after it. Nothing later runs: not the write, not the _exit. What comes before the
// instruction leaves the flags as SETUP made them.
enum class Fault { Protection, Invalid, OverflowTrap, DebugTrap, NativeSyscall };

struct FaultCase {
    const char* name;
    Bytes before;  // after SETUP, before the faulting instruction
    Bytes instruction;
    Fault fault = Fault::Protection;
};

// The first line of a native system call's report, rax being SETUP's.
std::string native_call_line(uint64_t after) {
    char line[128];
    std::snprintf(line, sizeof line, "hostkernel: image faulted: native system call 4369 (not int 0x80) before rip 0x%lx\n",
                  static_cast<unsigned long>(after));
    return line;
}

TEST(EngineAgreement, PortInstructionsForbiddenIntsAndSyscallEndTheRunAtThemselvesAsOnTheRealCpu) {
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
        {"syscall", {}, {0x0f, 0x05}, Fault::NativeSyscall},
        {"syscall with an operand-size prefix", {}, {0x66, 0x0f, 0x05}, Fault::NativeSyscall},
        {"lock syscall", {}, {0xf0, 0x0f, 0x05}, Fault::Invalid},
        {"int1", {}, {0xf1}, Fault::DebugTrap},
        {"int1 with an operand-size prefix", {}, {0x66, 0xf1}, Fault::DebugTrap},
        {"lock int1", {}, {0xf0, 0xf1}, Fault::Invalid},
        // With %rsi at the stack, so that each would run without its lock prefix.
        {"lock mov (%rsi),%eax", {0x48, 0x89, 0xe6}, {0xf0, 0x8b, 0x06}, Fault::Invalid},
        {"lock add %eax,%ebx: a register destination", {}, {0xf0, 0x01, 0xc3}, Fault::Invalid},
        {"lock cmpb $0,(%rsi): /7 of the group that takes it", {0x48, 0x89, 0xe6}, {0xf0, 0x80, 0x3e, 0x00},
         Fault::Invalid},
        {"lock xchg %eax,%ebx", {}, {0xf0, 0x87, 0xc3}, Fault::Invalid},
        {"lock bt %eax,(%rsi)", {0x48, 0x89, 0xe6}, {0xf0, 0x0f, 0xa3, 0x06}, Fault::Invalid},
        {"lock movsb", {0x48, 0x89, 0xe6, 0x48, 0x89, 0xe7}, {0xf0, 0xa4}, Fault::Invalid},
        {"lock call *(%rsi)", {0x48, 0x89, 0xe6}, {0xf0, 0xff, 0x16}, Fault::Invalid},
        {"lock with a REX prefix after it, on nop", {}, {0xf0, 0x48, 0x90}, Fault::Invalid},
        {"ljmp *%rcx: a far jump with a register operand", {}, {0xff, 0xe9}, Fault::Invalid},
        {"lcall *%rax: a far call with a register operand", {}, {0xff, 0xd8}, Fault::Invalid},
        {"lcall *%rdi with a REX prefix", {}, {0x48, 0xff, 0xdf}, Fault::Invalid},
        {"ff /7 with a register operand", {}, {0xff, 0xf8}, Fault::Invalid},
        {"ff /7 with a memory operand at address 0", {0xba, 0, 0, 0, 0}, {0xff, 0x3a}, Fault::Invalid},  // mov $0,%edx
    };
    for (const auto& c : cases) {
        const uint64_t at = test::CODE_IMAGE_ENTRY + SETUP.size() + c.before.size();
        const uint64_t after = at + c.instruction.size();
        const std::string first_line = c.fault == Fault::Invalid         ? fault_line("SIGILL", at, at)
                                       : c.fault == Fault::OverflowTrap  ? fault_line("SIGSEGV", after, 0)
                                       : c.fault == Fault::DebugTrap     ? fault_line("SIGTRAP", after, after)
                                       : c.fault == Fault::NativeSyscall ? native_call_line(after)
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

// lock on the read-modify-writes of memory that take it: each runs (here on a word at
// the stack's top) and the image goes on to its _exit.
TEST(EngineAgreement, ALockPrefixRunsOnEachInstructionThatTakesIt) {
    const Bytes MOV_RSP_RAX = {0x48, 0x89, 0xe0};  // mov %rsp,%rax
    const std::pair<const char*, Bytes> cases[] = {
        {"lock add %ebx,(%rax)", {0xf0, 0x01, 0x18}},
        {"lock xorb $1,(%rax)", {0xf0, 0x80, 0x30, 0x01}},
        {"lock subl $1,(%rax)", {0xf0, 0x83, 0x28, 0x01}},
        {"lock xchg %ebx,(%rax)", {0xf0, 0x87, 0x18}},
        {"lock incl (%rax)", {0xf0, 0xff, 0x00}},
        {"lock negl (%rax)", {0xf0, 0xf7, 0x18}},
        {"lock btcl $3,(%rax)", {0xf0, 0x0f, 0xba, 0x38, 0x03}},
        {"lock cmpxchg %ebx,(%rax)", {0xf0, 0x0f, 0xb1, 0x18}},
        {"lock xadd %ebx,(%rax)", {0xf0, 0x0f, 0xc1, 0x18}},
        {"lock cmpxchg8b (%rax)", {0xf0, 0x0f, 0xc7, 0x08}},
        {"lock with a segment prefix", {0x3e, 0xf0, 0x01, 0x18}},
    };
    for (const auto& [name, instruction] : cases) {
        test::Run r = run_code(joined({MOV_RSP_RAX, instruction, EXIT_42}), test::engine_under_test());
        EXPECT_EQ(r.status(), 42) << name << "\n" << r.result.report;
    }
}

// Segment loads read Linux's descriptor table on both engines: the selectors a 64-bit
// process has load (0x23 is 32-bit code, 0x7b the CPU number's data segment), those
// of ring 0 and those beyond the table are protection faults (SIGSEGV, no address).
// An access at a non-canonical address is a protection fault too, not a page fault;
// one in the kernel's half is a page fault at its address.
TEST(EngineAgreement, SegmentLoadsAndNonCanonicalAddressesFaultAsOnLinux) {
    struct Case {
        const char* name;
        Bytes code;  // its last instruction is the one that may fault
        bool runs;
        uint64_t address = 0;
    };
    const Bytes LRETQ_TO_NEXT = {0x68, 0x09, 0x00, 0x00, 0x20, 0x48, 0xcb};  // push $next; lretq
    const Case cases[] = {
        {"mov of the user data selector to %ds", {0x6a, 0x2b, 0x58, 0x8e, 0xd8}, true},
        {"mov of the 32-bit user code selector to %es", {0x6a, 0x23, 0x58, 0x8e, 0xc0}, true},
        {"mov of the CPU number selector to %gs", {0x6a, 0x7b, 0x58, 0x8e, 0xe8}, true},
        {"lretq to the user code selector", joined({{0x6a, 0x33}, LRETQ_TO_NEXT}), true},
        {"mov of ring 0's data selector to %ds", {0x6a, 0x1b, 0x58, 0x8e, 0xd8}, false},
        {"mov of a selector beyond the table to %ds", {0x6a, 0x83, 0x58, 0x8e, 0xd8}, false},
        {"lretq to ring 0's code selector", joined({{0x6a, 0x10}, LRETQ_TO_NEXT}), false},
        // mov $imm64,%rax; mov (%rax),%eax
        {"a load at a non-canonical address", {0x48, 0xb8, 0, 0x10, 0, 0, 0, 0x80, 0, 0, 0x8b, 0x00}, false},
        {"a load at the kernel's half", {0x48, 0xb8, 0, 0, 0, 0, 0, 0x80, 0xff, 0xff, 0x8b, 0x00}, false,
         0xffff800000000000},
    };
    // An emulator that cuts a load's address to 52 bits has lost the kernel half's.
    const bool cut = test::engine_under_test() == hk::EngineKind::Emulated && hk::emulator_cuts_data_addresses();
    for (const auto& c : cases) {
        // The instruction that may fault is the last two bytes of each (a mov or an lretq).
        const uint64_t at = test::CODE_IMAGE_ENTRY + c.code.size() - 2;
        test::Run r = run_code(joined({c.code, EXIT_42}), test::engine_under_test());
        if (c.runs) {
            EXPECT_EQ(r.status(), 42) << c.name << "\n" << r.result.report;
        } else {
            EXPECT_EQ(r.status(), 126) << c.name;
            EXPECT_TRUE(r.result.report.starts_with(fault_line("SIGSEGV", at, cut ? 0 : c.address)))
                << c.name << "\n" << r.result.report;
        }
    }
}

// A load through a non-canonical pointer (a trap's poison, say) is the real CPU's
// protection fault; where the emulator keeps only the low 52 bits of the address
// (Unicorn 2.1), it reads the image's code that those bits name instead, as the
// README's table of differences says.
TEST(EngineAgreement, ALoadThroughANonCanonicalPointerFaultsButWhereTheEmulatorCutsItsAddress) {
    // mov $0xbad0000020000000,%rax; mov (%rax),%eax
    const Bytes load = {0x48, 0xb8, 0, 0, 0, 0x20, 0, 0, 0xd0, 0xba, 0x8b, 0x00};
    const uint64_t at = test::CODE_IMAGE_ENTRY + load.size() - 2;
    test::Run r = run_code(joined({load, EXIT_42}), test::engine_under_test());
    if (test::engine_under_test() == hk::EngineKind::Emulated && hk::emulator_cuts_data_addresses()) {
        EXPECT_EQ(r.status(), 42) << r.result.report;
    } else {
        EXPECT_EQ(r.status(), 126);
        EXPECT_TRUE(r.result.report.starts_with(fault_line("SIGSEGV", at, 0))) << r.result.report;
    }
}

// The report without its flags.
std::string without_flags(const std::string& report) {
    return std::regex_replace(report, std::regex("eflags [0-9a-f]+"), "eflags");
}

// A write to unmapped memory in the middle of a translated block: the same report,
// but that the emulator, which computes the flags only when an instruction needs
// them, may show them as they were before SETUP's add (the README says so).
TEST(EngineAgreement, AMemoryFaultIsReportedAlikeButForFlagsTheEmulatorHasNotComputed) {
    const Bytes write_to_0x10 = {0xc6, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0x01};  // movb $1,0x10
    const Bytes code = joined({SETUP, write_to_0x10, EXIT_42});
    test::Run here = run_code(code, test::engine_under_test());
    EXPECT_EQ(here.status(), 126);
    EXPECT_TRUE(here.result.report.starts_with(fault_line("SIGSEGV", test::CODE_IMAGE_ENTRY + SETUP.size(), 0x10)))
        << here.result.report;
    EXPECT_NE(here.result.report.find("rax 0000000000001111  rbx 0000000000000006"), std::string::npos)
        << here.result.report;
    if (test::engine_under_test() == hk::EngineKind::Native) {
        EXPECT_NE(here.result.report.find("eflags 00000206"), std::string::npos) << here.result.report;
        return;
    }
    test::Run there = run_code(code, hk::EngineKind::Native);
    EXPECT_EQ(without_flags(here.result.report), without_flags(there.result.report));
}

// What the host CPU offers, from its cpuid: the XSAVE family runs on the native
// engine only where the CPU has it and the kernel enabled it.
uint32_t cpuid_register(unsigned leaf, unsigned subleaf, int which) {
    unsigned r[4] = {};
    if (!__get_cpuid_count(leaf, subleaf, &r[0], &r[1], &r[2], &r[3])) return 0;
    return r[which];
}
constexpr int EAX = 0, ECX = 2;
bool host_has_osxsave() { return cpuid_register(1, 0, ECX) & (1u << 27); }
bool host_has_xsaveopt() { return host_has_osxsave() && (cpuid_register(0xd, 1, EAX) & 1u); }
bool host_has_xsavec() { return host_has_osxsave() && (cpuid_register(0xd, 1, EAX) & 2u); }
bool every_cpu() { return true; }

// Where the engines differ, as the README's list says: the emulated CPU is the
// emulator's, not the host's. Each row says what the real CPU does (the native
// engine) and what the emulator does.
enum class Ends { Runs, Sigill, Sigsegv, Sigfpe, Sigbus };

// The report's first line for a fault at `at`: Linux gives an invalid opcode's and an
// x87 or SIMD error's address, none for a protection or stack fault.
std::string fault_line_of(Ends ends, uint64_t at) {
    switch (ends) {
        case Ends::Sigill: return fault_line("SIGILL", at, at);
        case Ends::Sigfpe: return fault_line("SIGFPE", at, at);
        case Ends::Sigbus: return fault_line("SIGBUS", at, 0);
        default: return fault_line("SIGSEGV", at, 0);
    }
}

struct DifferenceCase {
    const char* name;
    Bytes before;
    Bytes instruction;
    std::function<bool()> host_has;  // the real CPU runs it
    Ends native;                     // when it has it; an invalid instruction otherwise
    Ends emulated;
};

// sub $0x1000,%rsp; and $-64,%rsp; 576 zero bytes there (a legacy area and an empty
// XSAVE header); every component asked for (edx:eax all ones).
const Bytes XSAVE_AREA = {0x48, 0x81, 0xec, 0x00, 0x10, 0x00, 0x00, 0x48, 0x83, 0xe4, 0xc0, 0x48, 0x89, 0xe7,
                          0xb9, 0x48, 0x00, 0x00, 0x00, 0x31, 0xc0, 0xf3, 0x48, 0xab, 0xb8, 0xff, 0xff, 0xff,
                          0xff, 0xba, 0xff, 0xff, 0xff, 0xff};

TEST(EngineAgreement, WhereTheEmulatedCpuIsNotTheHostsEachEngineDoesWhatTheReadmeSays) {
    const DifferenceCase cases[] = {
        {"xgetbv", {0x31, 0xc9}, {0x0f, 0x01, 0xd0}, host_has_osxsave, Ends::Runs, Ends::Sigill},
        {"xsave", XSAVE_AREA, {0x0f, 0xae, 0x24, 0x24}, host_has_osxsave, Ends::Runs, Ends::Sigill},
        {"xrstor", XSAVE_AREA, {0x0f, 0xae, 0x2c, 0x24}, host_has_osxsave, Ends::Runs, Ends::Sigill},
        {"xsaveopt", XSAVE_AREA, {0x0f, 0xae, 0x34, 0x24}, host_has_xsaveopt, Ends::Runs, Ends::Sigill},
        {"xsavec", XSAVE_AREA, {0x0f, 0xc7, 0x24, 0x24}, host_has_xsavec, Ends::Runs, Ends::Sigill},
        // push $0x11f80; ldmxcsr (%rsp): bit 16 is reserved on every CPU.
        {"ldmxcsr of a reserved bit", {0x68, 0x80, 0x1f, 0x01, 0x00}, {0x0f, 0xae, 0x14, 0x24}, every_cpu,
         Ends::Sigsegv, Ends::Runs},
        // push $0x1f00; ldmxcsr (%rsp); xorps %xmm0,%xmm0: 0/0 with every exception unmasked.
        {"divss of 0 by 0, unmasked", {0x68, 0x00, 0x1f, 0x00, 0x00, 0x0f, 0xae, 0x14, 0x24, 0x0f, 0x57, 0xc0},
         {0xf3, 0x0f, 0x5e, 0xc0}, every_cpu, Ends::Sigfpe, Ends::Runs},
        // mov $0x8000000000000000,%rsp: a stack access at a non-canonical address, the
        // real CPU's stack fault (SIGBUS); the emulator's is a protection fault.
        {"push with a non-canonical %rsp", {0x48, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0x80}, {0x50}, every_cpu, Ends::Sigbus,
         Ends::Sigsegv},
        {"lretq with a non-canonical %rsp", {0x48, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0x80}, {0x48, 0xcb}, every_cpu,
         Ends::Sigbus, Ends::Sigsegv},
        // mov $0x800000000000,%rax; mov (%rax),%eax: where the emulated CPU's descriptor table is.
        {"a read of the page at 0x800000000000", {0x48, 0xb8, 0, 0, 0, 0, 0, 0x80, 0, 0}, {0x8b, 0x00}, every_cpu,
         Ends::Sigsegv, Ends::Runs},
    };
    const bool native = test::engine_under_test() == hk::EngineKind::Native;
    for (const auto& c : cases) {
        const uint64_t at = test::CODE_IMAGE_ENTRY + c.before.size();
        Ends expected = native ? (c.host_has() ? c.native : Ends::Sigill) : c.emulated;
        test::Run r = run_code(joined({c.before, c.instruction, EXIT_42}), test::engine_under_test());
        if (expected == Ends::Runs) {
            EXPECT_EQ(r.status(), 42) << c.name << r.result.report;
        } else {
            EXPECT_EQ(r.status(), 126) << c.name;
            EXPECT_TRUE(r.result.report.starts_with(fault_line_of(expected, at))) << c.name << r.result.report;
        }
    }
}

// What the manuals leave undefined (flags after a shift, a multiply or a bit scan, four
// bits of what lar gives) each CPU sets its own way, and the image can read them
// (pushf). Each case leaves its value in %rbx. The native engine gives exactly what
// the host CPU gives, found by running the same code in this process; the emulated
// engine agrees in every defined bit, and sets the undefined ones by the emulator's
// formulas (the README's table): AF clear, PF the result's parity, OF after a shift
// from its last step, SF and ZF after mul from the result, CF, OF and SF after bsf
// of 0 clear; lar's bits 19 to 16 clear.
struct UndefinedCase {
    const char* name;
    Bytes code;
    uint64_t checked;    // the bits of %rbx that the instruction sets
    uint64_t undefined;  // those of them the manuals leave undefined
    uint64_t emulated;   // what the emulator sets them to
};

constexpr uint64_t STATUS_FLAGS = 0x8d5;  // OF, SF, ZF, AF, PF, CF
constexpr uint64_t AF = 0x10, PF = 0x04, CF = 0x01, OF = 0x800, SF = 0x80, ZF = 0x40;
const Bytes FLAGS_TO_RBX = {0x9c, 0x5b};  // pushfq; pop %rbx

// Runs code, which may change %rax, %rcx, %rdx and %rbx, on the host CPU: %rbx after it.
uint64_t on_the_host_cpu(const Bytes& code) {
    const Bytes around = joined({{0x53}, code, {0x48, 0x89, 0xd8, 0x5b, 0xc3}});  // push %rbx; ...; mov %rbx,%rax; pop %rbx; ret
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return ~uint64_t{0};
    std::memcpy(page, around.data(), around.size());
    uint64_t value = ~uint64_t{0};
    if (mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0) value = reinterpret_cast<uint64_t (*)()>(page)();
    munmap(page, 4096);
    return value;
}

// %rbx as the report shows it.
uint64_t reported_rbx(const std::string& report) {
    size_t at = report.find("rbx ");
    return at == std::string::npos ? ~uint64_t{0} : std::stoull(report.substr(at + 4, 16), nullptr, 16);
}

TEST(EngineAgreement, WhatTheManualsLeaveUndefinedIsTheHostCpusOnOneEngineAndTheEmulatorsOnTheOther) {
    const UndefinedCase cases[] = {
        // mov $0x41,%eax; shl $1,%al
        {"AF after shl by 1", joined({{0xb8, 0x41, 0, 0, 0, 0xd0, 0xe0}, FLAGS_TO_RBX}), STATUS_FLAGS, AF, 0},
        // mov $8,%eax; shl $2,%al
        {"AF and OF after shl by 2", joined({{0xb8, 0x08, 0, 0, 0, 0xc0, 0xe0, 0x02}, FLAGS_TO_RBX}), STATUS_FLAGS,
         AF | OF, 0},
        // mov $0xff,%eax; shr $1,%al
        {"AF after shr by 1", joined({{0xb8, 0xff, 0, 0, 0, 0xd0, 0xe8}, FLAGS_TO_RBX}), STATUS_FLAGS, AF, 0},
        // mov $3,%eax; mov $5,%ecx; mul %ecx: 15, of even parity
        {"SF, ZF, AF and PF after mul", joined({{0xb8, 3, 0, 0, 0, 0xb9, 5, 0, 0, 0, 0xf7, 0xe1}, FLAGS_TO_RBX}),
         STATUS_FLAGS, SF | ZF | AF | PF, PF},
        // xor %ecx,%ecx; bsf %ecx,%eax
        {"CF, OF, SF, AF and PF after bsf of 0", joined({{0x31, 0xc9, 0x0f, 0xbc, 0xc1}, FLAGS_TO_RBX}), STATUS_FLAGS,
         CF | OF | SF | AF | PF, PF},
        // mov $0x2b,%eax; lar %eax,%ebx: the user data segment's access rights
        {"bits 19 to 16 of lar", {0xb8, 0x2b, 0, 0, 0, 0x0f, 0x02, 0xd8}, 0x00ffff00, 0x000f0000, 0},
    };
    // A CPU may leave an undefined flag as it was: each case runs after every status
    // flag clear, and after every one set (push $flags; popfq).
    const Bytes flags_before[] = {{0x68, 0x02, 0x02, 0, 0, 0x9d}, {0x68, 0xd7, 0x0a, 0, 0, 0x9d}};
    for (const auto& c : cases) {
        for (const auto& before : flags_before) {
            const Bytes code = joined({before, c.code});
            const uint64_t host = on_the_host_cpu(code) & c.checked;
            test::Run r = run_code(joined({code, {0x0f, 0x0b}}), test::engine_under_test());  // ud2
            ASSERT_TRUE(r.result.report.starts_with("hostkernel: image faulted: SIGILL")) << c.name << r.result.report;
            const uint64_t value = reported_rbx(r.result.report) & c.checked;
            if (test::engine_under_test() == hk::EngineKind::Native) {
                EXPECT_EQ(value, host) << c.name << ", flags before " << int(before[1]);
            } else {
                EXPECT_EQ(value & ~c.undefined, host & ~c.undefined) << c.name << ", flags before " << int(before[1]);
                EXPECT_EQ(value & c.undefined, c.emulated) << c.name << ", flags before " << int(before[1]);
            }
        }
    }
}

}  // namespace
