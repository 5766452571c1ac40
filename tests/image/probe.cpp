// The probe image: calls every wrapper with arguments whose registers tell
// whether the convention was kept, then checks the string and number routines.
// Its console output is "ok ..." or "FAIL ..." lines; it ends with _exit(7).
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
    check_string_routines();
    write_numbers();
    _exit(7);
}
