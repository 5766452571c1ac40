// Entry point: the first byte of the code at 0x20000000.
// The kernel hands over rsp, a multiple of 16, pointing at argc, argv[], NULL, envp[], NULL.
// main is called at once, without realigning: the call leaves rsp at 8 mod 16 as the ABI expects.
    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
_start:
    movq (%rsp), %rdi                 // argc
    leaq 8(%rsp), %rsi                // argv
    leaq 16(%rsp,%rdi,8), %rdx        // envp = argv + (argc + 1) * 8
    call main
    // main never returns; should it, its result goes to the exit service.
    movslq %eax, %rdi
    xorl %esi, %esi
    xorl %edx, %edx
    xorl %r10d, %r10d
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    movl $11, %eax
    int $0x80
1:  jmp 1b
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
