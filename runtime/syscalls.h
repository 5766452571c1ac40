// The kernel's services, one wrapper each, named as the kernel's interface
// (hostkernel/abi/interface.h) names them.
//
// Register convention of every call, raised with `int 0x80`:
//   rax = service number on entry, raw 64-bit result on return;
//   rdi, rsi, rdx, r10, r8, r9 = arguments 1 to 6, every unused one set to 0.
// 32-bit signed arguments (descriptors, flags, modes, ids of processes and clocks,
// whence, exit status) are sign-extended, 32-bit unsigned ones (user and group ids,
// the reboot words) zero-extended, pointers and sizes passed whole.
// The kernel keeps rbx, rbp, rsp and r12 to r15; everything else may change.
// Results come back unchanged: >= 0 success, < 0 the kernel's negated error code.
#pragma once

#include "../hostkernel/abi/interface.h"
#include "types.h"

// The service numbers, from the kernel's interface: SYS_READ, SYS_WRITE, ...
enum Service : i64 {
#define SERVICE_NUMBER(nr, name, NAME, ...) SYS_##NAME = nr,
    VESK_SERVICES(SERVICE_NUMBER)
#undef SERVICE_NUMBER
};

constexpr i32 AT_FDCWD = vesk::AT_FDCWD_VALUE;

constexpr u32 LINUX_REBOOT_MAGIC1 = vesk::REBOOT_MAGIC1;
constexpr u32 LINUX_REBOOT_MAGIC2 = vesk::REBOOT_MAGIC2;
constexpr u32 LINUX_REBOOT_CMD_POWER_OFF = vesk::REBOOT_CMD_POWER_OFF;

i64 read(i32 fd, void* buf, usize count);
i64 write(i32 fd, const void* buf, usize count);
i64 openat(i32 dirfd, const char* path, i32 flags, i32 mode);
i64 close(i32 fd);
i64 lseek(i32 fd, i64 offset, i32 whence);
i64 newfstatat(i32 dirfd, const char* path, void* statbuf, i32 flags);
i64 getdents64(i32 fd, void* buf, usize count);
i64 mmap(void* addr, usize length, i32 prot, i32 flags, i32 fd, i64 offset);
i64 mprotect(void* addr, usize length, i32 prot);
i64 munmap(void* addr, usize length);
i64 brk(void* addr);
[[noreturn]] void _exit(i32 status);
i64 fork();
i64 execve(const char* path, char* const* argv, char* const* envp);
i64 wait4(i32 pid, i32* status, i32 options, void* rusage);
i64 getpid();
i64 gettid();
i64 clock_gettime(i32 clock_id, void* ts);
i64 uname(void* buf);
i64 reboot(u32 magic1, u32 magic2, u32 cmd, void* arg);
i64 getuid();
i64 geteuid();
i64 getgid();
i64 getegid();
i64 setuid(u32 uid);
i64 setgid(u32 gid);
i64 chdir(const char* path);
i64 getcwd(char* buf, usize size);
i64 mkdirat(i32 dirfd, const char* path, i32 mode);
// Service 34 with AT_FDCWD as the directory: not a service of its own.
i64 mkdir(const char* path, i32 mode);
