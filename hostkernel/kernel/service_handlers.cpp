// The kernel's service table: its rows and how they are found. The row type and
// what an argument kind means are the interface's (abi/service_table.h); the
// handlers are the kernel's.
#include <algorithm>

#include "abi/service_table.h"
#include "kernel/services.h"

namespace hk {
namespace {

using A = Arg;
constexpr A _ = A::None;

// Numbers are the kernel's own, not Linux's; 12 and 21 to 25 are unassigned.
constexpr ServiceRow TABLE[] = {
    {0, "read", {A::Fd, A::OutData, A::Size, _, _, _}, sys_read, {}},
    {1, "write", {A::Fd, A::InData, A::Size, _, _, _}, sys_write, {}},
    {2, "openat", {A::DirFd, A::Path, A::OpenFlags, A::Mode, _, _}, sys_openat, {}},
    {3, "close", {A::Fd, _, _, _, _, _}, sys_close, {}},
    {4, "lseek", {A::Fd, A::Offset, A::Whence, _, _, _}, sys_lseek, {}},
    {5, "newfstatat", {A::DirFd, A::Path, A::OutStat, A::AtFlags, _, _}, sys_newfstatat, {}},
    {6, "getdents64", {A::Fd, A::OutRecords, A::Size, _, _, _}, sys_getdents64, {}},
    {7, "mmap", {A::Ptr, A::Size, A::Prot, A::MapFlags, A::Fd, A::Offset}, nullptr, {}},
    {8, "mprotect", {A::Ptr, A::Size, A::Prot, _, _, _}, nullptr, {}},
    {9, "munmap", {A::Ptr, A::Size, _, _, _, _}, nullptr, {}},
    {10, "brk", {A::Ptr, _, _, _, _, _}, nullptr, {}},
    {11, "_exit", {A::Status, _, _, _, _, _}, sys_exit, "exit"},
    {13, "fork", {_, _, _, _, _, _}, nullptr, {}},
    {14, "execve", {A::Path, A::Ptr, A::Ptr, _, _, _}, nullptr, {}},
    {15, "wait4", {A::Pid, A::Ptr, A::WaitOptions, A::Ptr, _, _}, nullptr, {}},
    {16, "getpid", {_, _, _, _, _, _}, sys_getpid, {}},
    {17, "gettid", {_, _, _, _, _, _}, sys_getpid, {}},
    {18, "clock_gettime", {A::ClockId, A::Ptr, _, _, _, _}, sys_clock_gettime, {}},
    {19, "uname", {A::Ptr, _, _, _, _, _}, sys_uname, {}},
    {20, "reboot", {A::RebootWord, A::RebootWord, A::RebootWord, A::Ptr, _, _}, sys_reboot, {}},
    {26, "getuid", {_, _, _, _, _, _}, sys_getuid, {}},
    {27, "geteuid", {_, _, _, _, _, _}, sys_geteuid, {}},
    {28, "getgid", {_, _, _, _, _, _}, sys_getgid, {}},
    {29, "getegid", {_, _, _, _, _, _}, sys_getegid, {}},
    {30, "setuid", {A::Uint, _, _, _, _, _}, nullptr, {}},
    {31, "setgid", {A::Uint, _, _, _, _, _}, nullptr, {}},
    {32, "chdir", {A::Path, _, _, _, _, _}, sys_chdir, {}},
    {33, "getcwd", {A::Ptr, A::Size, _, _, _, _}, sys_getcwd, {}},
    {34, "mkdirat", {A::DirFd, A::Path, A::Mode, _, _, _}, sys_mkdirat, "mkdir"},
};

// Rows are found by number at every trap: the table indexed once.
constexpr size_t INDEXED_NUMBERS = 64;

}  // namespace

std::span<const ServiceRow> service_table() { return TABLE; }

const ServiceRow* find_service(uint32_t nr) {
    static const auto by_number = [] {
        std::array<const ServiceRow*, INDEXED_NUMBERS> index{};
        for (const auto& row : TABLE) index[row.nr] = &row;
        return index;
    }();
    return nr < by_number.size() ? by_number[nr] : nullptr;
}

const ServiceRow* find_service(std::string_view name) {
    auto it = std::find_if(std::begin(TABLE), std::end(TABLE),
                           [name](const ServiceRow& r) { return r.name == name || (!r.alias.empty() && r.alias == name); });
    return it == std::end(TABLE) ? nullptr : &*it;
}

}  // namespace hk
