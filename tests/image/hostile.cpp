// An image that breaks the rules on request, to show that hostkernel answers
// with an error or ends it as faulty, and never lets it reach the host outside
// its root. The first byte of each console line picks what it does; results
// are printed as status lines ("name: result"); q exits with status 3.
#include "../../shell/sh.h"

namespace {

constexpr u64 UNMAPPED = 0x1000;
constexpr u64 KERNEL_ADDRESS = 0xffff800000000000UL;
constexpr usize HUGE_COUNT = ~0UL;
constexpr u64 CODE = 0x20000000;
// Where a native image's host process had the host's vDSO (Linux 6.18, no
// address randomisation, an 8 MiB stack), and the host's vsyscall page.
constexpr u64 HOST_VDSO = 0x7ffff7ffd000UL;
constexpr u64 VSYSCALL = 0xffffffffff600000UL;
// The depth of the test's folder "d/d/.../d", deeper than the descriptors it lets hostkernel have.
constexpr usize DEEP_LEVELS = 100;

const void* address(u64 a) {
    asm volatile("" : "+r"(a));  // through a register: the compiler cannot see it
    return reinterpret_cast<const void*>(a);
}

[[noreturn]] void crash() {
    *static_cast<volatile u8*>(const_cast<void*>(address(0x10))) = 1;
    for (;;) {
    }
}

// One trap with every argument register as given, values that no wrapper passes.
i64 raw_trap(i64 nr, u64 rdi, u64 rsi, u64 rdx, u64 r10_value, u64 r8_value, u64 r9_value) {
    register u64 r10 asm("r10") = r10_value;
    register u64 r8 asm("r8") = r8_value;
    register u64 r9 asm("r9") = r9_value;
    asm volatile("int $0x80"
                 : "+a"(nr), "+D"(rdi), "+S"(rsi), "+d"(rdx), "+r"(r10), "+r"(r8), "+r"(r9)
                 :
                 : "rcx", "r11", "memory", "cc");
    return nr;
}

// getpid with a stray value in r9, which the service does not take.
void broken_contract() { raw_trap(SYS_GETPID, 0, 0, 0, 0, 0, 1); }

// Assembled as bytes so that no syscall mnemonic appears in the disassembly.
void native_syscall() { asm volatile("mov $39, %%eax\n\t.byte 0x0f, 0x05" ::: "rax", "rcx", "r11", "memory"); }

// Unbounded recursion: the stack runs into unmapped memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
i64 recurse(i64 depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// Instructions only ring 0 may run, as bytes; the second byte of the line picks one.
void privileged(char which) {
    switch (which) {
        case '0': asm volatile(".byte 0xfa"); break;              // cli
        case '1': asm volatile(".byte 0xf4"); break;              // hlt
        case '2': asm volatile(".byte 0x0f, 0x30"); break;        // wrmsr
        case '3': asm volatile(".byte 0x0f, 0x32"); break;        // rdmsr
        case '4': asm volatile(".byte 0xe4, 0x00"); break;        // in $0, %al
        case '5': asm volatile(".byte 0x0f, 0x01, 0xf8"); break;  // swapgs
        case '6': asm volatile(".byte 0x0f, 0x00, 0xd8"); break;  // ltr %ax
        case '7': asm volatile(".byte 0x0f, 0x09"); break;        // wbinvd
        case '8': asm volatile(".byte 0x0f, 0x22, 0xc0"); break;  // mov %rax, %cr0
        case '9': asm volatile(".byte 0x0f, 0x23, 0xf8"); break;  // mov %rax, %dr7
        default: return;
    }
    write_str("privileged instruction ran\n");
}

// Instructions every CPU faults on at ring 3, as bytes; the second byte of the line picks one.
void faulting(char which) {
    switch (which) {
        case '0': asm volatile(".byte 0x0f, 0x0b"); break;                                    // ud2
        case '1': asm volatile("xor %%ecx, %%ecx\n\tdiv %%ecx" ::: "rax", "rcx", "rdx"); break;  // division by zero
        case '2': asm volatile(".byte 0xcc"); break;                                          // int3
        case '3': asm volatile("jmp *%0" ::"r"(address(UNMAPPED))); break;                   // jump to unmapped memory
        case '4': *static_cast<volatile u8*>(const_cast<void*>(address(CODE))) = 1; break;  // write to the code
        case '5': asm volatile("jmp *%0" ::"r"(address(HOST_VDSO))); break;               // jump to the host's vDSO
        case '6': asm volatile("jmp *%0" ::"r"(address(0x7ffffffff000UL))); break;        // jump above the stack
        default: return;
    }
    write_str("faulting instruction ran\n");
}

// Writes "kept\n" twice with the descriptor loaded once: in rdi, which the trap
// may change ('0'), or in rbx, which it keeps ('1'); or the second write takes its
// descriptor from rdx, as the first left it ('2'), or takes r10 as the first left
// it ('3').
void write_twice(char where) {
    static const char text[] = "kept\n";
    if (where == '2' || where == '3')
        asm volatile(
            "mov $1, %%edi\n\t"
            "mov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\t"
            "mov $1, %%eax\n\tint $0x80\n\t"
            "mov $1, %%edi\n\tcmpb $0x32, %[where]\n\tjne 1f\n\tmov %%rdx, %%rdi\n\txor %%r10d, %%r10d\n1:\n\t"
            "mov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\t"
            "mov $1, %%eax\n\tint $0x80"
            :
            : [text] "r"(text), [where] "r"(where)
            : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
    if (where == '0')
        asm volatile(
            "mov $1, %%edi\n\t"
            "mov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\t"
            "mov $1, %%eax\n\tint $0x80\n\t"
            "mov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\t"
            "mov $1, %%eax\n\tint $0x80"
            :
            : [text] "r"(text)
            : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
    if (where == '1')
        asm volatile(
            "mov $1, %%ebx\n\t"
            "mov %%rbx, %%rdi\n\tmov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\t"
            "xor %%r9d, %%r9d\n\tmov $1, %%eax\n\tint $0x80\n\t"
            "mov %%rbx, %%rdi\n\tmov %[text], %%rsi\n\tmov $5, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\t"
            "xor %%r9d, %%r9d\n\tmov $1, %%eax\n\tint $0x80"
            :
            : [text] "r"(text)
            : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}

// A write of "kept\n" with a descriptor that looks like a poison value, the second
// byte of the line picking it: that of rdi by call 1 ('0'), by this call itself ('1'),
// by a call never made ('2'), and one whose low byte names rbx, which the trap keeps ('3').
void write_with_descriptor(char which) {
    static const char text[] = "kept\n";
    static const u64 descriptors[] = {0xbad0000000000107UL, 0xbad0000000000207UL, 0xbad0000000ff0007UL,
                                      0xbad0000000000103UL};
    if (which >= '0' && which <= '3')
        raw_trap(SYS_WRITE, descriptors[which - '0'], reinterpret_cast<u64>(text), sizeof text - 1, 0, 0, 0);
}

// A known value in every register but the arguments (0, as getpid takes none),
// a getpid, then ud2: the fault's report shows what the trap kept and changed.
[[noreturn]] void registers_across_a_trap() {
    asm volatile(
        "mov $0xbbbb, %%ebx\n\tmov $0xb0b0, %%ebp\n\tmov $0xcccc, %%ecx\n\tmov $0x1111, %%r11d\n\t"
        "mov $0x1212, %%r12d\n\tmov $0x1313, %%r13d\n\tmov $0x1414, %%r14d\n\tmov $0x1515, %%r15d\n\t"
        "xor %%edi, %%edi\n\txor %%esi, %%esi\n\txor %%edx, %%edx\n\txor %%r10d, %%r10d\n\txor %%r8d, %%r8d\n\t"
        "xor %%r9d, %%r9d\n\tmov $16, %%eax\n\tint $0x80\n\tud2" ::: "memory");
    __builtin_unreachable();
}

void bad_pointers() {
    char buf[16];
    write_status("write unmapped", write(STDOUT, address(UNMAPPED), 8));
    write_status("write kernel", write(STDOUT, address(KERNEL_ADDRESS), 4));
    write_status("read kernel", read(STDIN, const_cast<void*>(address(KERNEL_ADDRESS)), 4));
    write_status("write huge", write(STDOUT, buf, HUGE_COUNT));
    write_status("stat unmapped", newfstatat(AT_FDCWD, "/", const_cast<void*>(address(UNMAPPED)), 0));
    write_status("open unmapped", openat(AT_FDCWD, static_cast<const char*>(address(UNMAPPED)), 0, 0));
    write_status("uname kernel", uname(const_cast<void*>(address(KERNEL_ADDRESS))));
    write_status("getcwd into code", getcwd(const_cast<char*>(static_cast<const char*>(address(0x20000000))), 64));
}

// Memory that is neither the segment nor the stack, the host's own where it
// put any: each write answers EFAULT.
void outside_the_image() {
    struct place {
        const char* name;
        u64 at;
        usize count;
    };
    static const place places[] = {
        {"page 0", 0, 8},
        {"below the segment", CODE - 0x2000, 4096},
        {"past the segment", CODE + 0x100000, 8},
        {"the host's vvar", HOST_VDSO - 0x6000, 16384},
        {"the host's vDSO", HOST_VDSO, 8192},
        {"below the stack's 8 MiB", 0x7ffffffff000UL - 0x801000UL, 4096},
        {"above the stack", 0x7ffffffff000UL, 8},
        {"the vsyscall page", VSYSCALL, 4096},
    };
    for (const place& p : places) write_status(p.name, write(STDOUT, address(p.at), p.count));
}

// A call (or a jump) into the host's vsyscall page, the target in rax; the second
// byte of the line picks one: gettimeofday, time, getcpu with null pointers, a
// jump there, a misaligned entry, gettimeofday with a kernel pointer.
void into_the_vsyscall_page(char which) {
    u64 target = VSYSCALL;
    u64 first = 0;
    switch (which) {
        case '0': break;
        case '1': target += 0x400; break;
        case '2': target += 0x800; break;
        case '3': asm volatile("xor %%edi, %%edi\n\txor %%esi, %%esi\n\tjmp *%%rax" ::"a"(target) : "rdi", "rsi", "memory"); break;
        case '4': target += 0x10; break;
        case '5': first = KERNEL_ADDRESS; break;
        default: return;
    }
    asm volatile("xor %%esi, %%esi\n\txor %%edx, %%edx\n\tcall *%%rax"
                 : "+a"(target), "+D"(first)
                 :
                 : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
    write_str("vsyscall returned\n");
}

void long_path() {
    char path[5000];
    memset(path, 'a', sizeof path);
    write_status("open 5000 bytes without NUL", openat(AT_FDCWD, path, 0, 0));
    path[4095] = 0;
    write_status("open 4095 bytes", openat(AT_FDCWD, path, 0, 0));
}

void climbing() {
    write_status("open climbing", openat(AT_FDCWD, "../../../../../outside/secret", 0, 0));
    write_status("open link out", openat(AT_FDCWD, "out-link", 0, 0));
    write_status("open chain", openat(AT_FDCWD, "chain0", 0, 0));
    write_status("mkdir climbing", mkdir("../../../../escape", 0755));
    write_status("chdir climbing", chdir("../../../.."));
    char cwd[64];
    write_status("getcwd", getcwd(cwd, sizeof cwd));
    write_str(cwd);
    write_str("\n");
}

void descriptor_games() {
    char buf[64];
    write_status("getdents64 console", getdents64(STDOUT, buf, sizeof buf));
    write_status("lseek console", lseek(STDIN, 0, 0));
    write_status("read output", read(STDOUT, buf, 1));
    i64 fd = openat(AT_FDCWD, "/", 0, 0);
    write_status("getdents64 count 1", getdents64(static_cast<i32>(fd), buf, 1));
    close(static_cast<i32>(fd));
    write_status("close twice", close(static_cast<i32>(fd)));
    i64 last = 0;
    i32 opened = 0;
    while ((last = openat(AT_FDCWD, "/", 0, 0)) >= 0) opened++;
    write_status("opened", opened);
    write_status("then", last);
    for (i32 i = 0; i < opened; i++) close(2 + i);
}

// A status line, then the bytes that the call moved.
void write_moved(const char* name, i64 n, const char* bytes) {
    write_status(name, n);
    if (n > 0) write(STDOUT, bytes, static_cast<usize>(n));
}

// A read or listing into memory the image cannot write takes nothing from its
// file, folder, device or console: the next one into a good buffer gets it all.
void faults_consume_nothing() {
    char buf[128];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/data", 0, 0));
    write_status("read unmapped", read(fd, const_cast<void*>(address(UNMAPPED)), 16));
    write_status("read into code", read(fd, const_cast<void*>(address(CODE)), 16));
    write_moved("read after", read(fd, buf, sizeof buf), buf);
    close(fd);
    fd = static_cast<i32>(openat(AT_FDCWD, "/folder", 0, 0));
    write_status("getdents64 unmapped", getdents64(fd, const_cast<void*>(address(UNMAPPED)), sizeof buf));
    write_status("getdents64 after", getdents64(fd, buf, sizeof buf));
    close(fd);
    fd = static_cast<i32>(openat(AT_FDCWD, "/dev/urandom", 0, 0));
    write_status("read device unmapped", read(fd, const_cast<void*>(address(UNMAPPED)), 4));
    write_moved("read device after", read(fd, buf, 4), buf);
    close(fd);
    write_status("read console unmapped", read(STDIN, const_cast<void*>(address(UNMAPPED)), 16));
    write_moved("read console after", read(STDIN, buf, sizeof buf), buf);
}

// Everything that openat opens is open for reading only, the console's output for writing only.
void one_way_descriptors() {
    char byte = 'x';
    i32 device = static_cast<i32>(openat(AT_FDCWD, "/dev/null", 0, 0));
    i32 file = static_cast<i32>(openat(AT_FDCWD, "/data", 0, 0));
    i32 folder = static_cast<i32>(openat(AT_FDCWD, "/", 0, 0));
    write_status("write device", write(device, &byte, 1));
    write_status("write device unmapped", write(device, address(UNMAPPED), 1));
    write_status("write file", write(file, &byte, 1));
    write_status("write folder", write(folder, &byte, 1));
    write_status("write console input", write(STDIN, &byte, 1));
    write_status("read console output", read(STDOUT, &byte, 1));
    close(folder);
    close(file);
    close(device);
}

// step repeated times, then tail, NUL-terminated.
void repeat(char* out, const char* step, usize times, const char* tail) {
    usize len = strlen(step);
    for (usize i = 0; i < times; i++) memcpy(out + i * len, step, len);
    strcpy(out + times * len, tail);
}

// Into the deep folder and back out: opened, entered, climbed with "..".
void deep_folder() {
    char path[DEEP_LEVELS * 3 + 8];
    char text[DEEP_LEVELS * 2 + 8];
    repeat(path, "d/", DEEP_LEVELS, "");
    i32 fd = static_cast<i32>(openat(AT_FDCWD, path, 0, 0));
    write_status("open deep", fd);
    if (fd >= 0) close(fd);
    write_status("chdir deep", chdir(path));
    write_status("getcwd deep", getcwd(text, sizeof text));
    repeat(path, "../", DEEP_LEVELS - 1, "top");
    fd = static_cast<i32>(openat(AT_FDCWD, path, 0, 0));
    write_status("open climbing", fd);
    if (fd >= 0) {
        write_moved("read", read(fd, text, sizeof text), text);
        close(fd);
    }
    write_status("chdir ..", chdir(".."));
    write_status("chdir ../../..", chdir("../../.."));
    write_status("getcwd", getcwd(text, sizeof text));
    repeat(path, "../", DEEP_LEVELS - 5, "d/../../d/top");
    write_status("stat climbing down and up", newfstatat(AT_FDCWD, path, text, 0));
}

void write_list(const char* name, char** list) {
    for (; *list; list++) {
        write_str(name);
        write_str(*list);
        write_str("\n");
    }
}

// What the kernel left on the stack: argc, each argument and environment string,
// the entry rsp (just below argv), then every byte from there to the end of its
// page, as it is.
void startup_block(i64 argc, char** argv, char** envp) {
    u64 sp = reinterpret_cast<u64>(argv) - 8;
    write_status("argc", argc);
    write_list("argv: ", argv);
    write_list("envp: ", envp);
    write_status("rsp", static_cast<i64>(sp));
    write(STDOUT, reinterpret_cast<const void*>(sp), ((sp | 0xfff) + 1) - sp);
}

// Linux's values of the open flags, whence values and clock ids that the cases
// below pass.
constexpr i32 O_WRONLY = 01, O_CREAT = 0100, O_EXCL = 0200, O_TRUNC = 01000, O_APPEND = 02000;
constexpr i32 O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000, O_PATH = 010000000;
constexpr i32 AT_EMPTY_PATH = 0x1000;
constexpr i32 SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2, SEEK_DATA = 3, SEEK_HOLE = 4;
constexpr i32 CLOCK_PROCESS_CPUTIME_ID = 2, CLOCK_THREAD_CPUTIME_ID = 3, CLOCK_TAI = 11;
constexpr usize STAT_RECORD = 144, STAT_MODE = 24, STAT_SIZE = 48;
constexpr u32 FOLDER_TYPE = 4;  // S_IFDIR >> 12
constexpr u32 SPIN_STEPS = 2000000;

// Transfers into a buffer that runs past the top of the stack (the end of the
// start-up block's page): a read or listing takes only what fits below the top,
// a record that cannot be written whole is EFAULT.
void transfers_across_the_stack_top(char** argv) {
    char* top = reinterpret_cast<char*>((reinterpret_cast<u64>(argv) | 0xfff) + 1);
    char buf[128];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/data", 0, 0));
    write_moved("read across the top", read(fd, top - 8, 16), top - 8);
    write_moved("read after", read(fd, buf, sizeof buf), buf);
    close(fd);
    fd = static_cast<i32>(openat(AT_FDCWD, "/folder", 0, 0));
    write_status("getdents64 across the top", getdents64(fd, top - 30, sizeof buf));
    write_status("getdents64 after", getdents64(fd, buf, sizeof buf));
    close(fd);
    write_status("stat across the top", newfstatat(AT_FDCWD, "/", top - 8, 0));
    write_status("stat below the top", newfstatat(AT_FDCWD, "/", top - STAT_RECORD, 0));
}

// An open's result; a descriptor it gave is closed again.
void open_status(const char* name, const char* path, i32 flags) {
    i64 fd = openat(AT_FDCWD, path, flags, 0);
    write_status(name, fd);
    if (fd >= 0) close(static_cast<i32>(fd));
}

// newfstatat's result, then the type (st_mode >> 12) it gives and, but for a
// folder (whose size is the host file system's), the size.
void stat_status(const char* name, i32 dirfd, const char* path, i32 flags) {
    alignas(8) char st[STAT_RECORD];
    i64 rc = newfstatat(dirfd, path, st, flags);
    write_status(name, rc);
    if (rc < 0) return;
    u32 mode = 0;
    i64 size = 0;
    memcpy(&mode, st + STAT_MODE, sizeof mode);
    memcpy(&size, st + STAT_SIZE, sizeof size);
    write_status("type", mode >> 12);
    if (mode >> 12 != FOLDER_TYPE) write_status("size", size);
}

// An O_PATH descriptor of a file is examined, and neither read nor sought nor listed.
void path_only_file() {
    char buf[64];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/data", O_PATH, 0));
    write_status("O_PATH file", fd);
    write_status("read", read(fd, buf, sizeof buf));
    write_status("lseek", lseek(fd, 0, SEEK_SET));
    write_status("getdents64", getdents64(fd, buf, sizeof buf));
    write_status("write", write(fd, "x", 1));
    stat_status("stat", fd, "", AT_EMPTY_PATH);
    write_status("close", close(fd));
}

// An O_PATH descriptor of a folder starts relative paths and is not listed.
void path_only_folder() {
    char buf[128];
    i32 dir = static_cast<i32>(openat(AT_FDCWD, "/folder", O_PATH | O_DIRECTORY, 0));
    write_status("O_PATH folder", dir);
    write_status("getdents64", getdents64(dir, buf, sizeof buf));
    write_status("read", read(dir, buf, sizeof buf));
    i64 fd = openat(dir, "one", 0, 0);
    write_status("open in it", fd);
    if (fd >= 0) close(static_cast<i32>(fd));
    stat_status("stat", dir, "", AT_EMPTY_PATH);
    write_status("close", close(dir));
}

// O_PATH keeps O_DIRECTORY and O_NOFOLLOW and ignores the other flags; it names
// links and devices without opening them.
void path_only_flags() {
    char byte = 0;
    open_status("O_PATH with write flags", "/data", O_PATH | O_WRONLY | O_CREAT | O_TRUNC);
    open_status("O_PATH missing", "/missing", O_PATH | O_CREAT);
    open_status("O_PATH|O_DIRECTORY file", "/data", O_PATH | O_DIRECTORY);
    i32 link = static_cast<i32>(openat(AT_FDCWD, "/data-link", O_PATH | O_NOFOLLOW, 0));
    write_status("O_PATH|O_NOFOLLOW link", link);
    stat_status("stat", link, "", AT_EMPTY_PATH);
    close(link);
    i32 device = static_cast<i32>(openat(AT_FDCWD, "/dev/null", O_PATH, 0));
    write_status("O_PATH device", device);
    write_status("read", read(device, &byte, 1));
    stat_status("stat", device, "", AT_EMPTY_PATH);
    close(device);
}

// getdents64's count is Linux's int: above INT_MAX it has room for no record.
void listing_counts() {
    char buf[128];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/folder", 0, 0));
    write_status("count INT_MAX", getdents64(fd, buf, 0x7fffffffUL));
    write_status("count INT_MAX at the end", getdents64(fd, buf, 0x80000000UL));
    lseek(fd, 0, SEEK_SET);
    write_status("count INT_MAX + 1", getdents64(fd, buf, 0x80000000UL));
    write_status("count UINT_MAX", getdents64(fd, buf, 0xffffffffUL));
    write_status("count 2^32 + 128", getdents64(fd, buf, 0x100000080UL));
    write_status("count 2^64 - 1", getdents64(fd, buf, ~0UL));
    write_status("count 128", getdents64(fd, buf, sizeof buf));
    close(fd);
}

// A file's data and holes as the host's file system tells them; the devices stay at 0.
void seek_data_and_holes() {
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/data", 0, 0));
    write_status("SEEK_DATA 0", lseek(fd, 0, SEEK_DATA));
    write_status("SEEK_DATA 3", lseek(fd, 3, SEEK_DATA));
    write_status("SEEK_HOLE 0", lseek(fd, 0, SEEK_HOLE));
    write_status("SEEK_HOLE 3", lseek(fd, 3, SEEK_HOLE));
    write_status("SEEK_DATA at the end", lseek(fd, 21, SEEK_DATA));
    write_status("SEEK_HOLE past the end", lseek(fd, 22, SEEK_HOLE));
    write_status("SEEK_DATA -1", lseek(fd, -1, SEEK_DATA));
    write_status("whence 5", lseek(fd, 0, 5));
    close(fd);
    fd = static_cast<i32>(openat(AT_FDCWD, "/dev/null", 0, 0));
    write_status("null SEEK_DATA 5", lseek(fd, 5, SEEK_DATA));
    write_status("null SEEK_HOLE 5", lseek(fd, 5, SEEK_HOLE));
    write_status("null whence 5", lseek(fd, 5, 5));
    close(fd);
}

// A file's position is where the image's reads left it, whatever the kernel has read
// ahead: seeks from it and reads after seeks, to its end and past it.
void file_positions() {
    char buf[8];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/data", 0, 0));
    write_moved("read 4", read(fd, buf, 4), buf);
    write_status("\nSEEK_CUR 0", lseek(fd, 0, SEEK_CUR));
    write_moved("read 3", read(fd, buf, 3), buf);
    write_status("\nSEEK_SET 1", lseek(fd, 1, SEEK_SET));
    write_moved("read 2", read(fd, buf, 2), buf);
    write_status("\nSEEK_CUR -1", lseek(fd, -1, SEEK_CUR));
    write_moved("read 1", read(fd, buf, 1), buf);
    write_status("\nSEEK_END -2", lseek(fd, -2, SEEK_END));
    write_moved("read 8", read(fd, buf, 8), buf);
    write_status("read at the end", read(fd, buf, 8));
    write_status("SEEK_SET 30", lseek(fd, 30, SEEK_SET));
    write_status("read past the end", read(fd, buf, 8));
    write_status("SEEK_CUR -29", lseek(fd, -29, SEEK_CUR));
    write_moved("read 1", read(fd, buf, 1), buf);
    write_status("\nSEEK_CUR 0", lseek(fd, 0, SEEK_CUR));
    close(fd);
}

// A folder seeks as one of tmpfs: to a record number, set or moved from where it is.
void seek_folder() {
    alignas(8) char buf[64];
    i32 fd = static_cast<i32>(openat(AT_FDCWD, "/folder", 0, 0));
    write_status("SEEK_CUR 0", lseek(fd, 0, SEEK_CUR));
    write_status("one record", getdents64(fd, buf, 24));
    write_status("SEEK_CUR 0", lseek(fd, 0, SEEK_CUR));
    write_status("SEEK_CUR 1", lseek(fd, 1, SEEK_CUR));
    write_status("next record", getdents64(fd, buf, 24));
    write_str(buf + 19);
    write_str("\n");
    write_status("SEEK_CUR -4", lseek(fd, -4, SEEK_CUR));
    write_status("SEEK_END 0", lseek(fd, 0, SEEK_END));
    write_status("SEEK_DATA 0", lseek(fd, 0, SEEK_DATA));
    write_status("SEEK_HOLE 0", lseek(fd, 0, SEEK_HOLE));
    write_status("SEEK_CUR -3", lseek(fd, -3, SEEK_CUR));
    write_status("first record", getdents64(fd, buf, 24));
    write_str(buf + 19);
    write_str("\n");
    close(fd);
    fd = static_cast<i32>(openat(AT_FDCWD, "/dev", 0, 0));
    write_status("dev SEEK_CUR 0", lseek(fd, 0, SEEK_CUR));
    close(fd);
}

struct timespec_record {
    i64 seconds;
    i64 nanoseconds;
};

bool later(const timespec_record& a, const timespec_record& b) {
    return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

// Work the compiler cannot leave out: the counter goes through a register it cannot see.
void spin() {
    for (u32 i = 0; i < SPIN_STEPS; i++) asm volatile("" : "+r"(i));
}

// A CPU clock read twice around some work: both reads succeed and the second is later.
void cpu_clock(const char* name, i32 id) {
    timespec_record before{}, after{};
    i64 first = clock_gettime(id, &before);
    spin();
    i64 second = clock_gettime(id, &after);
    write_str(name);
    write_status(" read twice", first | second);
    write_status("later", later(after, before));
    write_status("nanoseconds below 10^9", after.nanoseconds >= 0 && after.nanoseconds < 1000000000);
    write_status("into unmapped memory", clock_gettime(id, const_cast<void*>(address(UNMAPPED))));
}

void clocks() {
    timespec_record t{};
    cpu_clock("process", CLOCK_PROCESS_CPUTIME_ID);
    cpu_clock("thread", CLOCK_THREAD_CPUTIME_ID);
    write_status("CLOCK_TAI", clock_gettime(CLOCK_TAI, &t));
    write_status("clock 12", clock_gettime(12, &t));
    write_status("clock 12 into unmapped memory", clock_gettime(12, const_cast<void*>(address(UNMAPPED))));
    write_status("clock -6 (the caller's CPU clock by pid 0)", clock_gettime(-6, &t));
}

struct open_case {
    const char* name;
    const char* path;
    i32 flags;
};

// O_CREAT opens what exists as Linux does; what it would create, and every open
// for writing, hostkernel refuses.
void open_flags() {
    static const open_case cases[] = {
        {"O_CREAT file", "/data", O_CREAT},
        {"O_CREAT link", "/data-link", O_CREAT},
        {"O_CREAT device", "/dev/null", O_CREAT},
        {"O_CREAT folder", "/folder", O_CREAT},
        {"O_CREAT /", "/", O_CREAT},
        {"O_CREAT folder/.", "/folder/.", O_CREAT},
        {"O_CREAT /dev", "/dev", O_CREAT},
        {"O_CREAT file/", "/data/", O_CREAT},
        {"O_CREAT|O_EXCL file", "/data", O_CREAT | O_EXCL},
        {"O_CREAT|O_EXCL folder", "/folder", O_CREAT | O_EXCL},
        {"O_CREAT|O_EXCL link", "/data-link", O_CREAT | O_EXCL},
        {"O_CREAT|O_NOFOLLOW link", "/data-link", O_CREAT | O_NOFOLLOW},
        {"O_CREAT|O_DIRECTORY folder", "/folder", O_CREAT | O_DIRECTORY},
        {"O_CREAT in a missing folder", "/missing/new", O_CREAT},
        {"O_CREAT below a file", "/data/new", O_CREAT},
        {"O_EXCL alone", "/data", O_EXCL},
        {"O_APPEND", "/data", O_APPEND},
        {"O_CREAT missing", "/new", O_CREAT},
        {"O_CREAT|O_EXCL missing", "/new", O_CREAT | O_EXCL},
        {"O_WRONLY", "/data", O_WRONLY},
        {"O_TRUNC", "/data", O_TRUNC},
    };
    for (const open_case& c : cases) open_status(c.name, c.path, c.flags);
}

// The second byte of the line picks one group of Linux's answers.
void linux_answers(char which) {
    switch (which) {
        case '0': path_only_file(); break;
        case '1': path_only_folder(); break;
        case '2': path_only_flags(); break;
        case '3': listing_counts(); break;
        case '4': seek_data_and_holes(); break;
        case '5': seek_folder(); break;
        case '6': clocks(); break;
        case '7': open_flags(); break;
        case '8': file_positions(); break;
        default: break;
    }
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    char line[16];
    for (;;) {
        i64 n = read(STDIN, line, sizeof line);
        if (n <= 0) continue;
        switch (line[0]) {
            case 'c': crash();
            case 's': native_syscall(); break;
            case 'r': broken_contract(); break;
            case 'g': recurse(0); break;
            case 'b': startup_block(argc, argv, envp); break;
            case 'z': for (;;) {}
            case 'w': write_status("write", write(STDOUT, address(KERNEL_ADDRESS), 4)); break;
            case 'o': write_status("kept open", openat(AT_FDCWD, "/", 0, 0)); break;
            case 'p': bad_pointers(); break;
            case 'l': long_path(); break;
            case 'u': climbing(); break;
            case 'f': descriptor_games(); break;
            case 'P': privileged(line[1]); break;
            case 'L': linux_answers(line[1]); break;
            case 'F': faulting(line[1]); break;
            case 'M': outside_the_image(); break;
            case 'V': into_the_vsyscall_page(line[1]); break;
            case 'K': write_twice(line[1]); break;
            case 'D': write_with_descriptor(line[1]); break;
            case 'R': registers_across_a_trap();
            case 'e': faults_consume_nothing(); break;
            case 't': transfers_across_the_stack_top(argv); break;
            case 'a': one_way_descriptors(); break;
            case 'd': deep_folder(); break;
            case 'q': _exit(3);
            default: break;
        }
    }
}
