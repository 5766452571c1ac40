// hello: the smallest useful image. It writes one line to the console and powers off.
//
// The calling convention of every kernel service, raised with `int 0x80`:
//   rax = service number (the kernel's own numbering, not Linux's); on return, the result:
//         >= 0 success, < 0 a negated error number (-9 is -EBADF);
//   rdi, rsi, rdx, r10, r8, r9 = arguments 1 to 6. Every argument register the service
//         does not take must be 0; 32-bit signed arguments (descriptors, flags, modes) are
//         sign-extended, 32-bit unsigned ones (ids, the reboot words) zero-extended.
//         hostkernel checks this on every call and ends the run with status 126 if not.
// The kernel keeps rbx, rbp, rsp and r12 to r15; every other register may change.
//
// Linked with image.ld: _start is the first byte at 0x20000000 (.text.start comes
// first), the read-only string goes in the header page, nothing may be writable.

    .section .rodata, "a"
msg:
    .ascii "hello from an image\n"
    .set msg_len, . - msg

    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
_start:
    // write(1, msg, msg_len): service 1. A move to a 32-bit register clears the upper
    // half: right for unsigned words and for values >= 0, such as this descriptor. A
    // negative 32-bit argument (AT_FDCWD, -100) needs its sign extension instead:
    // movq $-100, %rdi, not movl $-100, %edi.
    movl $1, %eax
    movl $1, %edi
    leaq msg(%rip), %rsi
    movl $msg_len, %edx
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    int $0x80

    // reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_POWER_OFF, NULL):
    // service 20; the three words are 32-bit unsigned, so zero-extended. Every register
    // but rbx, rbp, rsp and r12 to r15 is set again after the previous call.
    movl $20, %eax
    movl $0xfee1dead, %edi
    movl $672274793, %esi             // 0x28121969
    movl $0x4321fedc, %edx
    xorl %r10d, %r10d                 // the fourth argument, a pointer: NULL
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    int $0x80

    // Powered off: the call does not come back. Should it (a refusal), exit with
    // status 1 through _exit, service 11.
    movl $11, %eax
    movl $1, %edi
    xorl %esi, %esi
    xorl %edx, %edx
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    int $0x80
1:  jmp 1b
    .size _start, . - _start

    // No executable stack is asked for.
    .section .note.GNU-stack, "", @progbits
