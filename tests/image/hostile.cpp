// An image that breaks the rules on request, to show that hostkernel ends it as
// faulty: the first byte of a console line picks what it does.
//   c  touch unmapped memory        s  a native syscall instruction
//   r  break the register contract  w  write from a kernel address, print the result
#include "../../shell/sh.h"

namespace {

[[noreturn]] void crash() {
    // The address comes through a register so that the compiler cannot see it.
    u64 address = 0x10;
    asm volatile("" : "+r"(address));
    *reinterpret_cast<volatile u8*>(address) = 1;
    for (;;) {
    }
}

// getpid with a stray value in r9, which the service does not take.
void broken_contract() {
    register u64 r9 asm("r9") = 1;
    i64 nr = SYS_GETPID;
    asm volatile("int $0x80" : "+a"(nr), "+r"(r9) : "D"(0UL), "S"(0UL), "d"(0UL) : "rcx", "r11", "r10", "r8", "memory");
}

// Assembled as bytes so that no syscall mnemonic appears in the disassembly of other images.
void native_syscall() {
    asm volatile("mov $39, %%eax\n\t.byte 0x0f, 0x05" ::: "rax", "rcx", "r11", "memory");
}

}  // namespace

int main(int, char**, char**) {
    char line[16];
    for (;;) {
        i64 n = read(STDIN, line, sizeof line);
        if (n <= 0) continue;
        switch (line[0]) {
            case 'c': crash();
            case 's': native_syscall(); break;
            case 'r': broken_contract(); break;
            case 'w': write_status("write", write(STDOUT, reinterpret_cast<const void*>(0xffff800000000000UL), 4)); break;
            default: _exit(3);
        }
    }
}
