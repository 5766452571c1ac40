// The probe image: calls every wrapper with arguments whose registers tell
// whether the convention was kept, shows the registers one trap left, then checks
// the string and number routines. Its console output is "ok ..." or "FAIL ..."
// lines and one "poison ..." line; it ends with _exit(7).
#include "../../shell/sh.h"

namespace {

void check(i32 passed, const char* what) {
    write_str(passed ? "ok " : "FAIL ");
    write_str(what);
    write_str("\n");
}

i32 sign(i32 v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

void call_every_wrapper() {
    char buffer[400];
    read(-100, buffer, 0);
    write(1, "w\n", 2);
    openat(AT_FDCWD, "/probe-missing", 0, 0);
    close(-1);
    lseek(-1, -5, 2);
    newfstatat(AT_FDCWD, "/", buffer, 0x100);
    getdents64(-1, buffer, 64);
    mmap(nullptr, 4096, 3, 0x22, -1, 0);
    mprotect(nullptr, 4096, -1);
    munmap(nullptr, 4096);
    brk(nullptr);
    fork();
    execve("/probe-missing", nullptr, nullptr);
    wait4(-1, nullptr, 0, nullptr);
    getpid();
    clock_gettime(1, buffer);
    uname(buffer);
    reboot(0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, nullptr);
    getuid();
    geteuid();
    getgid();
    getegid();
    setuid(0xFFFFFFFFU);
    setgid(0xFFFFFFFFU);
    chdir("/");
    getcwd(buffer, 128);
    mkdirat(AT_FDCWD, "probe-dir", 0755);
    mkdir("probe-dir", 0755);
    // The test answers this one with a fault rule: the result must arrive bit for bit.
    check(gettid() == static_cast<i64>(0x8000000000000001UL), "negative result returned whole");
}

// getcwd at the root, "/": a buffer of its two bytes exactly is enough, one byte less is not.
void check_getcwd_edge() {
    char buffer[4] = "xyz";
    check(getcwd(buffer, 2) == 2 && buffer[0] == '/' && buffer[1] == 0 && buffer[2] == 'z', "getcwd fills an exact buffer");
    buffer[0] = 'q';
    check(getcwd(buffer, 1) == -34 && buffer[0] == 'q', "getcwd one byte short answers ERANGE, storing nothing");
}

// One getpid trap with every register it may change cleared before and read back
// after: "poison" and the decimal values of rcx, rdx, rsi, rdi, r8, r9, r10 and r11.
void show_poison() {
    i64 nr = SYS_GETPID;
    u64 rcx, rdx, rsi, rdi;
    register u64 r8 asm("r8");
    register u64 r9 asm("r9");
    register u64 r10 asm("r10");
    register u64 r11 asm("r11");
    asm volatile(
        "xor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\txor %%edi, %%edi\n\t"
        "xor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\txor %%r11d, %%r11d\n\tint $0x80"
        : "+a"(nr), "=c"(rcx), "=d"(rdx), "=S"(rsi), "=D"(rdi), "=r"(r8), "=r"(r9), "=r"(r10), "=r"(r11)
        :
        : "memory", "cc");
    const u64 values[] = {rcx, rdx, rsi, rdi, r8, r9, r10, r11};
    write_str("poison");
    for (u64 v : values) {
        write_str(" ");
        write_ulong(v);
    }
    write_str("\n");
}

// A null selector with RPL 1 in es, which the image may load: the trap after it is
// answered as any other (what es holds after it is the CPU's).
void check_null_selector_answered() {
    u64 selector = 1;
    asm volatile("mov %0, %%es" : : "r"(selector));
    i64 pid = getpid();
    u64 none = 0;
    asm volatile("mov %0, %%es" : : "r"(none));
    check(pid == 1, "a trap with a null selector of RPL 1 in es is answered");
}

void check_string_routines() {
    char a[8] = "abc";
    char b[8] = "abd";
    check(strlen(nullptr) == 0 && strnlen(nullptr, 5) == 0 && strnlen(a, 0) == 0, "null and zero lengths");
    check(strlen(a) == 3 && strnlen(a, 2) == 2 && strnlen(a, 10) == 3, "lengths");
    check(sign(strcmp(a, b)) == -1 && sign(strcmp(b, a)) == 1 && strcmp("", "") == 0, "strcmp order");
    check(sign(strcmp("ab", "abc")) == -1, "strcmp prefix");
    check(strcmp("\xff", "a") > 0 && memcmp("\x80", "\x01", 1) > 0, "bytes compare unsigned");
    check(strncmp("abcx", "abcy", 3) == 0 && strncmp("a", "b", 0) == 0 && strncmp("ab", "a", 5) > 0, "strncmp");
    check(memcmp(a, b, 2) == 0 && memcmp(a, b, 3) == -1, "memcmp");
    char c[8];
    memset(c, 0x141, sizeof c);
    check(c[0] == 0x41 && c[7] == 0x41, "memset stores the low byte");
    check(memcpy(c, a, 4) == c && streq(c, "abc"), "memcpy");
    check(strcpy(c, "xy") == c && c[2] == 0 && streq(c, "xy"), "strcpy");
    check(streq("abc", "abc") == 1 && streq("abc", "abd") == 0, "streq");
}

void write_numbers() {
    write_long(0);
    write_str("|");
    write_long(-1);
    write_str("|");
    write_long(static_cast<i64>(0x8000000000000000UL));
    write_str("|");
    write_ulong(0xFFFFFFFFFFFFFFFFUL);
    write_str("|");
    write_status("status", -2);
    write_str(nullptr);
    write_str("");
}

}  // namespace

int main(int, char**, char**) {
    call_every_wrapper();
    check_getcwd_edge();
    show_poison();
    check_null_selector_answered();
    check_string_routines();
    write_numbers();
    _exit(7);
}
