// One wrapper per kernel service: load the registers, trap, return the raw result.
#include "syscalls.h"

namespace {

// The only place that raises the trap. Every argument register is both input and
// output because the kernel may change it; rcx and r11 may change as well.
inline i64 trap(i64 nr, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0, u64 a6 = 0) {
    register u64 r10 asm("r10") = a4;
    register u64 r8 asm("r8") = a5;
    register u64 r9 asm("r9") = a6;
    asm volatile("int $0x80"
                 : "+a"(nr), "+D"(a1), "+S"(a2), "+d"(a3), "+r"(r10), "+r"(r8), "+r"(r9)
                 :
                 : "rcx", "r11", "memory", "cc");
    return nr;
}

// Argument encodings of the register convention, each a register value of its width.
template <vesk::Width W>
struct Reg {
    u64 value;
};
inline Reg<vesk::Width::Signed32> sx(i32 v) { return {static_cast<u64>(static_cast<i64>(v))}; }
inline Reg<vesk::Width::Unsigned32> zx(u32 v) { return {static_cast<u64>(v)}; }
inline Reg<vesk::Width::Full64> ptr(const void* p) { return {reinterpret_cast<u64>(p)}; }
inline Reg<vesk::Width::Full64> whole(u64 v) { return {v}; }

// Service NR with these registers, which the compiler checks against the service's
// argument kinds in the kernel's interface: a wrapper that encodes an argument
// otherwise, takes one too many or too few, or names no service does not build.
template <Service NR, vesk::Width... W>
inline i64 call(Reg<W>... regs) {
    static_assert(vesk::keeps_contract(NR, W...), "the wrapper's registers break its service's contract");
    return trap(NR, regs.value...);
}

}  // namespace

i64 read(i32 fd, void* buf, usize count) { return call<SYS_READ>(sx(fd), ptr(buf), whole(count)); }
i64 write(i32 fd, const void* buf, usize count) { return call<SYS_WRITE>(sx(fd), ptr(buf), whole(count)); }
i64 openat(i32 dirfd, const char* path, i32 flags, i32 mode) {
    return call<SYS_OPENAT>(sx(dirfd), ptr(path), sx(flags), sx(mode));
}
i64 close(i32 fd) { return call<SYS_CLOSE>(sx(fd)); }
i64 lseek(i32 fd, i64 offset, i32 whence) {
    return call<SYS_LSEEK>(sx(fd), whole(static_cast<u64>(offset)), sx(whence));
}
i64 newfstatat(i32 dirfd, const char* path, void* statbuf, i32 flags) {
    return call<SYS_NEWFSTATAT>(sx(dirfd), ptr(path), ptr(statbuf), sx(flags));
}
i64 getdents64(i32 fd, void* buf, usize count) { return call<SYS_GETDENTS64>(sx(fd), ptr(buf), whole(count)); }
i64 mmap(void* addr, usize length, i32 prot, i32 flags, i32 fd, i64 offset) {
    return call<SYS_MMAP>(ptr(addr), whole(length), sx(prot), sx(flags), sx(fd), whole(static_cast<u64>(offset)));
}
i64 mprotect(void* addr, usize length, i32 prot) { return call<SYS_MPROTECT>(ptr(addr), whole(length), sx(prot)); }
i64 munmap(void* addr, usize length) { return call<SYS_MUNMAP>(ptr(addr), whole(length)); }
i64 brk(void* addr) { return call<SYS_BRK>(ptr(addr)); }
void _exit(i32 status) {
    call<SYS_EXIT>(sx(status));
    for (;;) {
    }
}
i64 fork() { return call<SYS_FORK>(); }
i64 execve(const char* path, char* const* argv, char* const* envp) {
    return call<SYS_EXECVE>(ptr(path), ptr(argv), ptr(envp));
}
i64 wait4(i32 pid, i32* status, i32 options, void* rusage) {
    return call<SYS_WAIT4>(sx(pid), ptr(status), sx(options), ptr(rusage));
}
i64 getpid() { return call<SYS_GETPID>(); }
i64 gettid() { return call<SYS_GETTID>(); }
i64 clock_gettime(i32 clock_id, void* ts) { return call<SYS_CLOCK_GETTIME>(sx(clock_id), ptr(ts)); }
i64 uname(void* buf) { return call<SYS_UNAME>(ptr(buf)); }
i64 reboot(u32 magic1, u32 magic2, u32 cmd, void* arg) {
    return call<SYS_REBOOT>(zx(magic1), zx(magic2), zx(cmd), ptr(arg));
}
i64 getuid() { return call<SYS_GETUID>(); }
i64 geteuid() { return call<SYS_GETEUID>(); }
i64 getgid() { return call<SYS_GETGID>(); }
i64 getegid() { return call<SYS_GETEGID>(); }
i64 setuid(u32 uid) { return call<SYS_SETUID>(zx(uid)); }
i64 setgid(u32 gid) { return call<SYS_SETGID>(zx(gid)); }
i64 chdir(const char* path) { return call<SYS_CHDIR>(ptr(path)); }
i64 getcwd(char* buf, usize size) { return call<SYS_GETCWD>(ptr(buf), whole(size)); }
i64 mkdirat(i32 dirfd, const char* path, i32 mode) { return call<SYS_MKDIRAT>(sx(dirfd), ptr(path), sx(mode)); }
i64 mkdir(const char* path, i32 mode) { return mkdirat(AT_FDCWD, path, mode); }
