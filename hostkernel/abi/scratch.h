// The registers the trap may change besides rax, which holds the result: it keeps
// rbx, rbp, rsp and r12 to r15. In strict mode every answer leaves a poison value
// in each of them, different for every call, so that an image relying on one of
// them surviving a trap fails at once instead of passing by luck.
#pragma once

#include <cstdint>
#include <optional>

namespace hk {

struct Scratch {
    uint64_t rcx, rdx, rsi, rdi, r8, r9, r10, r11;
    uint64_t arithmetic_flags;  // the values of CF, PF, AF, ZF, SF and OF; the other flags stay
};

constexpr uint64_t ARITHMETIC_FLAGS = 0x8d5;  // CF 0, PF 2, AF 4, ZF 6, SF 7, OF 11

// The poison of the call with this sequence number: 0xbad0 in the top 16 bits (not
// a canonical address, so a pointer faults), the call's number in bits 8 to 47 and
// the register's number in the low byte (rcx 1, rdx 2, rsi 6, rdi 7, r8 to r11 8 to
// 11); the low six bits of the number pick the arithmetic flags.
Scratch poisoned_scratch(uint64_t seq);

// Where a poison value came from: the call whose answer left it, in which register.
struct PoisonOrigin {
    uint64_t seq;
    const char* reg;
};

// The origin of value, where it is the poison that the answer to one of the first
// calls_poisoned calls left; nothing for any other value, one of a later call too.
std::optional<PoisonOrigin> poison_origin(uint64_t value, uint64_t calls_poisoned);

// eflags with its arithmetic flags replaced by the scratch's.
constexpr uint64_t flags_after(uint64_t eflags, const Scratch& s) {
    return (eflags & ~ARITHMETIC_FLAGS) | (s.arithmetic_flags & ARITHMETIC_FLAGS);
}

}  // namespace hk
