// The instructions that must fault before the emulator runs them, found in the
// image's code by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hk {

// Instructions that end the run where the emulator would run them or stop in the
// wrong place: port I/O with I/O privilege 0 (the emulator runs in, out, ins and
// outs, and a stop asked for in its port hook takes effect only at the end of the
// translated block), an int to a vector whose gate the image may not use (the
// emulator raises it with rip past the instruction), a lock prefix on an instruction
// that cannot take one (the emulator runs some), int1 (the emulator has no debug trap
// for it), the invalid forms of opcode ff (the emulator aborts at some) and syscall
// (its hook sees rip at the instruction). Every address at which an instruction
// decodes as one of them is an exit of the emulator: the image stops
// there, before the instruction, with every register exact, and it ends as on the
// real CPU: a protection fault, an invalid opcode, the debug trap after int1, or the
// native system call with rip, rcx and r11 as the CPU's syscall leaves them.
constexpr size_t INSTRUCTION_MAX = 15;  // bytes; a longer one is the emulator's own protection fault
constexpr uint8_t LOCK_PREFIX = 0xf0;
constexpr uint8_t INT1 = 0xf1;
constexpr uint8_t SYSCALL[] = {0x0f, 0x05};

bool is_syscall(std::span<const uint8_t> rest);

// The invalid forms of opcode ff that the emulator gets wrong: a far call or jump
// (ff /3, ff /5) with a register operand, at which its code generator aborts, and
// ff /7, which it takes for a protection fault.
bool is_invalid_ff_form(std::span<const uint8_t> rest);

// The number of prefix bytes of the instruction that starts bytes, where it is one
// of at most INSTRUCTION_MAX bytes that faults before it runs; else nothing.
std::optional<size_t> faulting_prefixes(std::span<const uint8_t> bytes);

// Whether such an instruction starts at offset of code.
bool faulting_instruction_at(std::span<const uint8_t> code, size_t offset);

}  // namespace hk
