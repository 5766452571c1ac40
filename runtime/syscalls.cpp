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

// Argument encodings of the register convention.
inline u64 sx(i32 v) { return static_cast<u64>(static_cast<i64>(v)); }
inline u64 zx(u32 v) { return static_cast<u64>(v); }
inline u64 ptr(const void* p) { return reinterpret_cast<u64>(p); }

}  // namespace

i64 read(i32 fd, void* buf, usize count) { return trap(SYS_READ, sx(fd), ptr(buf), count); }
i64 write(i32 fd, const void* buf, usize count) { return trap(SYS_WRITE, sx(fd), ptr(buf), count); }
i64 openat(i32 dirfd, const char* path, i32 flags, i32 mode) {
    return trap(SYS_OPENAT, sx(dirfd), ptr(path), sx(flags), sx(mode));
}
i64 close(i32 fd) { return trap(SYS_CLOSE, sx(fd)); }
i64 lseek(i32 fd, i64 offset, i32 whence) {
    return trap(SYS_LSEEK, sx(fd), static_cast<u64>(offset), sx(whence));
}
i64 newfstatat(i32 dirfd, const char* path, void* statbuf, i32 flags) {
    return trap(SYS_NEWFSTATAT, sx(dirfd), ptr(path), ptr(statbuf), sx(flags));
}
i64 getdents64(i32 fd, void* buf, usize count) { return trap(SYS_GETDENTS64, sx(fd), ptr(buf), count); }
i64 mmap(void* addr, usize length, i32 prot, i32 flags, i32 fd, i64 offset) {
    return trap(SYS_MMAP, ptr(addr), length, sx(prot), sx(flags), sx(fd), static_cast<u64>(offset));
}
i64 mprotect(void* addr, usize length, i32 prot) { return trap(SYS_MPROTECT, ptr(addr), length, sx(prot)); }
i64 munmap(void* addr, usize length) { return trap(SYS_MUNMAP, ptr(addr), length); }
i64 brk(void* addr) { return trap(SYS_BRK, ptr(addr)); }
void _exit(i32 status) {
    trap(SYS_EXIT, sx(status));
    for (;;) {
    }
}
i64 fork() { return trap(SYS_FORK); }
i64 execve(const char* path, char* const* argv, char* const* envp) {
    return trap(SYS_EXECVE, ptr(path), ptr(argv), ptr(envp));
}
i64 wait4(i32 pid, i32* status, i32 options, void* rusage) {
    return trap(SYS_WAIT4, sx(pid), ptr(status), sx(options), ptr(rusage));
}
i64 getpid() { return trap(SYS_GETPID); }
i64 gettid() { return trap(SYS_GETTID); }
i64 clock_gettime(i32 clock_id, void* ts) { return trap(SYS_CLOCK_GETTIME, sx(clock_id), ptr(ts)); }
i64 uname(void* buf) { return trap(SYS_UNAME, ptr(buf)); }
i64 reboot(u32 magic1, u32 magic2, u32 cmd, void* arg) {
    return trap(SYS_REBOOT, zx(magic1), zx(magic2), zx(cmd), ptr(arg));
}
i64 getuid() { return trap(SYS_GETUID); }
i64 geteuid() { return trap(SYS_GETEUID); }
i64 getgid() { return trap(SYS_GETGID); }
i64 getegid() { return trap(SYS_GETEGID); }
i64 setuid(u32 uid) { return trap(SYS_SETUID, zx(uid)); }
i64 setgid(u32 gid) { return trap(SYS_SETGID, zx(gid)); }
i64 chdir(const char* path) { return trap(SYS_CHDIR, ptr(path)); }
i64 getcwd(char* buf, usize size) { return trap(SYS_GETCWD, ptr(buf), size); }
i64 mkdirat(i32 dirfd, const char* path, i32 mode) { return trap(SYS_MKDIRAT, sx(dirfd), ptr(path), sx(mode)); }
i64 mkdir(const char* path, i32 mode) { return mkdirat(AT_FDCWD, path, mode); }
