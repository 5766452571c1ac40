#include "engine/emulated/faulting_instructions.h"

#include <algorithm>
#include <iterator>

namespace hk {
namespace {

constexpr uint8_t INT_N = 0xcd;
constexpr uint32_t INT80 = 0x80;
constexpr uint32_t BREAKPOINT = 3;
constexpr uint32_t OVERFLOW_TRAP = 4;

bool is_port_opcode(uint8_t b) { return (b >= 0x6c && b <= 0x6f) || (b >= 0xe4 && b <= 0xe7) || (b >= 0xec && b <= 0xef); }

// Linux lets ring 3 raise the breakpoint and overflow vectors and its 32-bit entry.
bool is_user_vector(uint8_t v) { return v == BREAKPOINT || v == OVERFLOW_TRAP || v == INT80; }

// The ModRM byte's fields.
constexpr uint8_t modrm_mod(uint8_t m) { return m >> 6; }
constexpr uint8_t modrm_reg(uint8_t m) { return (m >> 3) & 7; }

// The instructions a lock prefix may come on, each with a memory destination:
// add, or, adc, sbb, and, sub, xor, xchg, inc, dec, not, neg, bts, btr, btc, xadd,
// cmpxchg, cmpxchg8b and cmpxchg16b. Each is its opcode (after 0x0f if two_byte)
// with a ModRM byte whose reg field, where it extends the opcode, is in the set.
struct Lockable {
    bool two_byte;
    uint8_t opcode;
    uint8_t regs;  // a bit per reg field value allowed
};
constexpr uint8_t ANY_REG = 0xff;
constexpr Lockable LOCKABLE[] = {
    {false, 0x00, ANY_REG}, {false, 0x01, ANY_REG}, {false, 0x08, ANY_REG}, {false, 0x09, ANY_REG},
    {false, 0x10, ANY_REG}, {false, 0x11, ANY_REG}, {false, 0x18, ANY_REG}, {false, 0x19, ANY_REG},
    {false, 0x20, ANY_REG}, {false, 0x21, ANY_REG}, {false, 0x28, ANY_REG}, {false, 0x29, ANY_REG},
    {false, 0x30, ANY_REG}, {false, 0x31, ANY_REG},
    {false, 0x80, 0x7f},    {false, 0x81, 0x7f},    {false, 0x83, 0x7f},  // not /7, cmp
    {false, 0x86, ANY_REG}, {false, 0x87, ANY_REG},
    {false, 0xf6, 0x0c},    {false, 0xf7, 0x0c},                          // /2 not, /3 neg
    {false, 0xfe, 0x03},    {false, 0xff, 0x03},                          // /0 inc, /1 dec
    {true, 0xab, ANY_REG},  {true, 0xb3, ANY_REG},  {true, 0xbb, ANY_REG},
    {true, 0xba, 0xe0},                                                   // /5 bts, /6 btr, /7 btc
    {true, 0xb0, ANY_REG},  {true, 0xb1, ANY_REG},  {true, 0xc0, ANY_REG}, {true, 0xc1, ANY_REG},
    {true, 0xc7, 0x02},                                                   // /1 cmpxchg8b, cmpxchg16b
};

// Whether the instruction after the prefixes in rest may take a lock prefix.
bool takes_lock(std::span<const uint8_t> rest) {
    bool two_byte = !rest.empty() && rest[0] == 0x0f;
    size_t at = two_byte ? 1 : 0;
    if (rest.size() < at + 2) return false;
    uint8_t opcode = rest[at], modrm = rest[at + 1];
    if (modrm_mod(modrm) == 3) return false;  // a register destination
    return std::any_of(std::begin(LOCKABLE), std::end(LOCKABLE), [&](const Lockable& l) {
        return l.two_byte == two_byte && l.opcode == opcode && (l.regs >> modrm_reg(modrm) & 1);
    });
}

// The bytes that decide a lock prefix's fault: the opcode, with its escape byte.
size_t opcode_bytes(std::span<const uint8_t> rest) { return !rest.empty() && rest[0] == 0x0f ? 2 : 1; }

// The length of what follows the prefixes of an instruction that faults before it
// runs (the opcode, and its immediate byte); 0 for any other instruction. int1
// (icebp) is one: the emulator does not raise its debug trap.
size_t faulting_opcode_length(std::span<const uint8_t> rest, bool locked) {
    if (rest.empty()) return 0;
    if (locked && !takes_lock(rest)) return opcode_bytes(rest);
    if (is_invalid_ff_form(rest)) return 2;
    if (is_port_opcode(rest[0])) return rest[0] >= 0xe4 && rest[0] <= 0xe7 ? 2 : 1;
    if (rest[0] == INT_N && rest.size() >= 2 && !is_user_vector(rest[1])) return 2;
    if (rest[0] == INT1) return 1;
    if (is_syscall(rest)) return sizeof SYSCALL;
    return 0;
}

// Legacy prefixes and REX, which may come in any order before the opcode.
bool is_prefix(uint8_t b) {
    switch (b) {
        case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
        case LOCK_PREFIX: case 0xf2: case 0xf3: return true;
        default: return (b & 0xf0) == 0x40;
    }
}

}  // namespace

bool is_syscall(std::span<const uint8_t> rest) { return rest.size() >= 2 && rest[0] == SYSCALL[0] && rest[1] == SYSCALL[1]; }

// The invalid forms of opcode ff that the emulator gets wrong: a far call or jump
// (ff /3, ff /5) with a register operand, at which its code generator aborts, and
// ff /7, which it takes for a protection fault.
bool is_invalid_ff_form(std::span<const uint8_t> rest) {
    if (rest.size() < 2 || rest[0] != 0xff) return false;
    uint8_t reg = modrm_reg(rest[1]);
    return reg == 7 || (modrm_mod(rest[1]) == 3 && (reg == 3 || reg == 5));
}

// The number of prefix bytes of the instruction that starts bytes, where it is one
// of at most INSTRUCTION_MAX bytes that faults before it runs; else nothing.
std::optional<size_t> faulting_prefixes(std::span<const uint8_t> bytes) {
    size_t n = 0;
    bool locked = false;
    for (; n < bytes.size() && n < INSTRUCTION_MAX && is_prefix(bytes[n]); n++) locked |= bytes[n] == LOCK_PREFIX;
    size_t opcode = faulting_opcode_length(bytes.subspan(n), locked);
    if (opcode == 0 || n + opcode > INSTRUCTION_MAX) return std::nullopt;
    return n;
}

// Whether such an instruction starts at offset of code.
bool faulting_instruction_at(std::span<const uint8_t> code, size_t offset) {
    return faulting_prefixes(code.subspan(offset, std::min(INSTRUCTION_MAX, code.size() - offset))).has_value();
}

}  // namespace hk
