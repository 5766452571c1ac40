// The kernel's interface, written once for both sides: every service's number,
// name and argument kinds, what a kind means for the register contract, and the
// constants that image and kernel share. The image's wrappers
// (runtime/syscalls.h) and the kernel's service table both expand this list.
//
// A plain header for the freestanding image too: it includes nothing and defines
// no data, only constants, types and constexpr functions.
#pragma once

namespace vesk {

// What an argument register holds; the kind fixes its width for the contract, its
// decoding in the trace and the injection actions that apply to the call.
enum class Arg : unsigned char {
    None,
    Fd, DirFd, OpenFlags, AtFlags, Mode, Whence, ClockId, Prot, MapFlags, Pid, Status, WaitOptions,  // 32-bit signed
    Uint, RebootWord,                                                                               // 32-bit unsigned
    Size, Offset, Ptr, Path,                                                                        // 64-bit
    InData, OutData,   // bytes the call takes from the image, or gives it
    OutStat,           // the stat record the call fills
    OutRecords,        // the batch of directory records the call fills
    OutTimespec,       // the time the call fills
    OutUtsname,        // the system's names the call fills
};

// Unused registers hold 0, 32-bit signed values are sign-extended, 32-bit unsigned
// ones zero-extended, 64-bit ones are whole.
enum class Width : unsigned char { Unused, Signed32, Unsigned32, Full64 };
constexpr Width width_of(Arg kind) {
    switch (kind) {
        case Arg::None: return Width::Unused;
        case Arg::Fd: case Arg::DirFd: case Arg::OpenFlags: case Arg::AtFlags: case Arg::Mode: case Arg::Whence:
        case Arg::ClockId: case Arg::Prot: case Arg::MapFlags: case Arg::Pid: case Arg::Status: case Arg::WaitOptions:
            return Width::Signed32;
        case Arg::Uint: case Arg::RebootWord: return Width::Unsigned32;
        case Arg::Size: case Arg::Offset: case Arg::Ptr: case Arg::Path: case Arg::InData: case Arg::OutData:
        case Arg::OutStat: case Arg::OutRecords: case Arg::OutTimespec: case Arg::OutUtsname:
            return Width::Full64;
    }
    return Width::Full64;
}

// Every service: SERVICE(number, name, NAME, alias, its arguments in register
// order, each as (kind, name)); the registers after them are unused. The numbers
// are the kernel's own, not Linux's; 12 and 21 to 25 are unassigned. The alias is
// another name the service goes by (a wrapper's), or empty. An argument's name is
// Linux's (its manual page's), as the JSON trace keys it.
#define VESK_SERVICES(SERVICE)                                                                                   \
    SERVICE(0, read, READ, , (Fd, fd), (OutData, buf), (Size, count))                                            \
    SERVICE(1, write, WRITE, , (Fd, fd), (InData, buf), (Size, count))                                           \
    SERVICE(2, openat, OPENAT, , (DirFd, dirfd), (Path, pathname), (OpenFlags, flags), (Mode, mode))             \
    SERVICE(3, close, CLOSE, , (Fd, fd))                                                                         \
    SERVICE(4, lseek, LSEEK, , (Fd, fd), (Offset, offset), (Whence, whence))                                     \
    SERVICE(5, newfstatat, NEWFSTATAT, , (DirFd, dirfd), (Path, pathname), (OutStat, statbuf), (AtFlags, flags)) \
    SERVICE(6, getdents64, GETDENTS64, , (Fd, fd), (OutRecords, dirp), (Size, count))                            \
    SERVICE(7, mmap, MMAP, , (Ptr, addr), (Size, length), (Prot, prot), (MapFlags, flags), (Fd, fd),             \
            (Offset, offset))                                                                                    \
    SERVICE(8, mprotect, MPROTECT, , (Ptr, addr), (Size, len), (Prot, prot))                                     \
    SERVICE(9, munmap, MUNMAP, , (Ptr, addr), (Size, length))                                                    \
    SERVICE(10, brk, BRK, , (Ptr, addr))                                                                         \
    SERVICE(11, _exit, EXIT, exit, (Status, status))                                                             \
    SERVICE(13, fork, FORK, )                                                                                    \
    SERVICE(14, execve, EXECVE, , (Path, pathname), (Ptr, argv), (Ptr, envp))                                    \
    SERVICE(15, wait4, WAIT4, , (Pid, pid), (Ptr, wstatus), (WaitOptions, options), (Ptr, rusage))               \
    SERVICE(16, getpid, GETPID, )                                                                                \
    SERVICE(17, gettid, GETTID, )                                                                                \
    SERVICE(18, clock_gettime, CLOCK_GETTIME, , (ClockId, clockid), (OutTimespec, tp))                           \
    SERVICE(19, uname, UNAME, , (OutUtsname, buf))                                                               \
    SERVICE(20, reboot, REBOOT, , (RebootWord, magic), (RebootWord, magic2), (RebootWord, cmd), (Ptr, arg))      \
    SERVICE(26, getuid, GETUID, )                                                                                \
    SERVICE(27, geteuid, GETEUID, )                                                                              \
    SERVICE(28, getgid, GETGID, )                                                                                \
    SERVICE(29, getegid, GETEGID, )                                                                              \
    SERVICE(30, setuid, SETUID, , (Uint, uid))                                                                   \
    SERVICE(31, setgid, SETGID, , (Uint, gid))                                                                   \
    SERVICE(32, chdir, CHDIR, , (Path, path))                                                                    \
    SERVICE(33, getcwd, GETCWD, , (Ptr, buf), (Size, size))                                                      \
    SERVICE(34, mkdirat, MKDIRAT, mkdir, (DirFd, dirfd), (Path, pathname), (Mode, mode))

// The services by name: vesk::Service::read, ...
enum class Service : unsigned {
#define VESK_SERVICE_NAME(nr, name, ...) name = nr,
    VESK_SERVICES(VESK_SERVICE_NAME)
#undef VESK_SERVICE_NAME
};

// F applied to each of a service's six (kind, name) arguments, unused ones as (None, ).
#define VESK_EACH_ARG(F, ...) \
    VESK_EACH_ARG_(F, __VA_ARGS__ __VA_OPT__(, ) (None, ), (None, ), (None, ), (None, ), (None, ), (None, ))
#define VESK_EACH_ARG_(F, a1, a2, a3, a4, a5, a6, ...) F a1 F a2 F a3 F a4 F a5 F a6
#define VESK_ARG_KIND_(kind, name) vesk::Arg::kind,
#define VESK_ARG_NAME_(kind, name) #name,
// The six argument kinds of a service, and their names ("" where unused), as braced lists.
#define VESK_ARG_KINDS(...) { VESK_EACH_ARG(VESK_ARG_KIND_, __VA_ARGS__) }
#define VESK_ARG_NAMES(...) { VESK_EACH_ARG(VESK_ARG_NAME_, __VA_ARGS__) }

struct ArgKinds {
    Arg arg[6];
};

// The argument kinds of service nr; all None for a number that is no service.
constexpr ArgKinds arg_kinds(long nr) {
    switch (nr) {
#define VESK_KINDS_CASE(nr, name, NAME, alias, ...) \
    case nr: return ArgKinds{VESK_ARG_KINDS(__VA_ARGS__)};
        VESK_SERVICES(VESK_KINDS_CASE)
#undef VESK_KINDS_CASE
    }
    return ArgKinds{};
}

constexpr bool is_service(long nr) {
    switch (nr) {
#define VESK_NUMBER_CASE(nr, ...) case nr:
        VESK_SERVICES(VESK_NUMBER_CASE)
#undef VESK_NUMBER_CASE
        return true;
    }
    return false;
}

// One more than the highest service number: a table indexed by number has this many entries.
constexpr unsigned service_numbers() {
    unsigned numbers = 0;
#define VESK_COUNT_UP_TO(nr, ...) \
    if (nr + 1 > numbers) numbers = nr + 1;
    VESK_SERVICES(VESK_COUNT_UP_TO)
#undef VESK_COUNT_UP_TO
    return numbers;
}

// Whether a call of service nr that fills its registers with these widths, in
// order, keeps the contract: the given ones as its kinds say, every other unused.
template <class... Widths>
constexpr bool keeps_contract(long nr, Widths... given) {
    static_assert(sizeof...(given) <= 6, "a service takes at most six arguments");
    const Width widths[6] = {given...};  // the rest Unused
    const ArgKinds kinds = arg_kinds(nr);
    for (int i = 0; i < 6; i++)
        if (widths[i] != width_of(kinds.arg[i])) return false;
    return is_service(nr);
}

// The directory descriptor that stands for the working folder (Linux's AT_FDCWD).
constexpr int AT_FDCWD_VALUE = -100;
// The image holds at most this many descriptors at once, 0 and 1 included.
constexpr unsigned DESCRIPTOR_LIMIT = 64;

// Linux's published reboot words: the first magic, the four second magics that
// Linux takes, and the two commands that end the image's run.
constexpr unsigned REBOOT_MAGIC1 = 0xfee1deadU;
constexpr unsigned REBOOT_MAGIC2 = 672274793U;
constexpr unsigned REBOOT_MAGIC2A = 85072278U;
constexpr unsigned REBOOT_MAGIC2B = 369367448U;
constexpr unsigned REBOOT_MAGIC2C = 537993216U;
constexpr unsigned REBOOT_CMD_POWER_OFF = 0x4321fedcU;
constexpr unsigned REBOOT_CMD_HALT = 0xcdef0123U;

}  // namespace vesk
