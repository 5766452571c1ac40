#include "abi/service_table.h"

#include <algorithm>

#include "kernel/kernel.h"

namespace hk {
namespace {

using A = Arg;
constexpr A _ = A::None;

// Handlers are members of Kernel; the table holds plain functions.
template <int64_t (Kernel::*Member)(Call&)>
int64_t handle(Kernel& k, Call& c) {
    return (k.*Member)(c);
}

// Numbers are the kernel's own, not Linux's; 12 and 21 to 25 are unassigned.
constexpr ServiceRow TABLE[] = {
    {0, "read", {A::Fd, A::OutData, A::Size, _, _, _}, handle<&Kernel::sys_read>},
    {1, "write", {A::Fd, A::InData, A::Size, _, _, _}, handle<&Kernel::sys_write>},
    {2, "openat", {A::DirFd, A::Path, A::OpenFlags, A::Mode, _, _}, handle<&Kernel::sys_openat>},
    {3, "close", {A::Fd, _, _, _, _, _}, handle<&Kernel::sys_close>},
    {4, "lseek", {A::Fd, A::Offset, A::Whence, _, _, _}, handle<&Kernel::sys_lseek>},
    {5, "newfstatat", {A::DirFd, A::Path, A::Ptr, A::AtFlags, _, _}, handle<&Kernel::sys_newfstatat>},
    {6, "getdents64", {A::Fd, A::Ptr, A::Size, _, _, _}, handle<&Kernel::sys_getdents64>},
    {7, "mmap", {A::Ptr, A::Size, A::Prot, A::MapFlags, A::Fd, A::Offset}, nullptr},
    {8, "mprotect", {A::Ptr, A::Size, A::Prot, _, _, _}, nullptr},
    {9, "munmap", {A::Ptr, A::Size, _, _, _, _}, nullptr},
    {10, "brk", {A::Ptr, _, _, _, _, _}, nullptr},
    {11, "_exit", {A::Status, _, _, _, _, _}, handle<&Kernel::sys_exit>},
    {13, "fork", {_, _, _, _, _, _}, nullptr},
    {14, "execve", {A::Path, A::Ptr, A::Ptr, _, _, _}, nullptr},
    {15, "wait4", {A::Pid, A::Ptr, A::WaitOptions, A::Ptr, _, _}, nullptr},
    {16, "getpid", {_, _, _, _, _, _}, handle<&Kernel::sys_getpid>},
    {17, "gettid", {_, _, _, _, _, _}, handle<&Kernel::sys_getpid>},
    {18, "clock_gettime", {A::ClockId, A::Ptr, _, _, _, _}, handle<&Kernel::sys_clock_gettime>},
    {19, "uname", {A::Ptr, _, _, _, _, _}, handle<&Kernel::sys_uname>},
    {20, "reboot", {A::RebootWord, A::RebootWord, A::RebootWord, A::Ptr, _, _}, handle<&Kernel::sys_reboot>},
    {26, "getuid", {_, _, _, _, _, _}, handle<&Kernel::sys_getuid>},
    {27, "geteuid", {_, _, _, _, _, _}, handle<&Kernel::sys_geteuid>},
    {28, "getgid", {_, _, _, _, _, _}, handle<&Kernel::sys_getgid>},
    {29, "getegid", {_, _, _, _, _, _}, handle<&Kernel::sys_getegid>},
    {30, "setuid", {A::Uint, _, _, _, _, _}, nullptr},
    {31, "setgid", {A::Uint, _, _, _, _, _}, nullptr},
    {32, "chdir", {A::Path, _, _, _, _, _}, handle<&Kernel::sys_chdir>},
    {33, "getcwd", {A::Ptr, A::Size, _, _, _, _}, handle<&Kernel::sys_getcwd>},
    {34, "mkdirat", {A::DirFd, A::Path, A::Mode, _, _, _}, handle<&Kernel::sys_mkdirat>},
};

}  // namespace

Width width_of(Arg kind) {
    switch (kind) {
        case Arg::None: return Width::Unused;
        case Arg::Int: case Arg::Fd: case Arg::DirFd: case Arg::OpenFlags: case Arg::AtFlags: case Arg::Mode:
        case Arg::Whence: case Arg::ClockId: case Arg::Prot: case Arg::MapFlags: case Arg::Pid: case Arg::Status:
        case Arg::WaitOptions:
            return Width::Signed32;
        case Arg::Uint: case Arg::RebootWord: return Width::Unsigned32;
        case Arg::Size: case Arg::Offset: case Arg::Ptr: case Arg::Path: case Arg::InData: case Arg::OutData:
            return Width::Full64;
    }
    return Width::Full64;
}

std::span<const ServiceRow> service_table() { return TABLE; }

// Looked up at every trap: the rows indexed by number once.
const ServiceRow* find_service(uint32_t nr) {
    static const auto by_number = [] {
        std::array<const ServiceRow*, 64> index{};
        for (const auto& row : TABLE) index[row.nr] = &row;
        return index;
    }();
    return nr < by_number.size() ? by_number[nr] : nullptr;
}

const ServiceRow* find_service(std::string_view name) {
    if (name == "mkdir") name = "mkdirat";  // the wrapper of the same service
    if (name == "exit") name = "_exit";
    auto it = std::find_if(std::begin(TABLE), std::end(TABLE), [name](const ServiceRow& r) { return r.name == name; });
    return it == std::end(TABLE) ? nullptr : &*it;
}

int path_argument(const ServiceRow& row) {
    for (int i = 0; i < 6; i++)
        if (row.args[static_cast<size_t>(i)] == Arg::Path) return i;
    return -1;
}

}  // namespace hk
