// The service table against the kernel's own numbering and argument kinds.
#include <gtest/gtest.h>

#include <set>

#include "abi/service_table.h"

namespace {

using W = hk::Width;
constexpr W S = W::Signed32, U = W::Unsigned32, L = W::Full64, _ = W::Unused;

struct Row {
    uint32_t nr;
    const char* name;
    std::array<W, 6> widths;
    bool implemented;
};

// The kernel's table: number, name, argument widths in register order.
const Row KERNEL[] = {
    {0, "read", {S, L, L, _, _, _}, true},          {1, "write", {S, L, L, _, _, _}, true},
    {2, "openat", {S, L, S, S, _, _}, true},        {3, "close", {S, _, _, _, _, _}, true},
    {4, "lseek", {S, L, S, _, _, _}, true},         {5, "newfstatat", {S, L, L, S, _, _}, true},
    {6, "getdents64", {S, L, L, _, _, _}, true},    {7, "mmap", {L, L, S, S, S, L}, false},
    {8, "mprotect", {L, L, S, _, _, _}, false},     {9, "munmap", {L, L, _, _, _, _}, false},
    {10, "brk", {L, _, _, _, _, _}, false},         {11, "_exit", {S, _, _, _, _, _}, true},
    {13, "fork", {_, _, _, _, _, _}, false},        {14, "execve", {L, L, L, _, _, _}, false},
    {15, "wait4", {S, L, S, L, _, _}, false},       {16, "getpid", {_, _, _, _, _, _}, true},
    {17, "gettid", {_, _, _, _, _, _}, true},       {18, "clock_gettime", {S, L, _, _, _, _}, true},
    {19, "uname", {L, _, _, _, _, _}, true},        {20, "reboot", {U, U, U, L, _, _}, true},
    {26, "getuid", {_, _, _, _, _, _}, true},       {27, "geteuid", {_, _, _, _, _, _}, true},
    {28, "getgid", {_, _, _, _, _, _}, true},       {29, "getegid", {_, _, _, _, _, _}, true},
    {30, "setuid", {U, _, _, _, _, _}, false},      {31, "setgid", {U, _, _, _, _, _}, false},
    {32, "chdir", {L, _, _, _, _, _}, true},        {33, "getcwd", {L, L, _, _, _, _}, true},
    {34, "mkdirat", {S, L, S, _, _, _}, true},
};

TEST(ServiceTable, MatchesTheKernelsNumberingAndArgumentWidths) {
    ASSERT_EQ(hk::service_table().size(), std::size(KERNEL));
    for (const auto& want : KERNEL) {
        const hk::ServiceRow* row = hk::find_service(want.nr);
        ASSERT_NE(row, nullptr) << want.name;
        EXPECT_EQ(row->name, want.name);
        EXPECT_EQ(row->handler != nullptr, want.implemented) << want.name;
        for (size_t i = 0; i < 6; i++) EXPECT_EQ(hk::width_of(row->args[i]), want.widths[i]) << want.name << " " << i;
        EXPECT_EQ(hk::find_service(want.name), row);
    }
}

TEST(ServiceTable, UnassignedNumbersHaveNoRow) {
    for (uint32_t nr : {12u, 21u, 22u, 23u, 24u, 25u, 35u, 0x80000000u}) EXPECT_EQ(hk::find_service(nr), nullptr) << nr;
    EXPECT_EQ(hk::find_service("mkdir"), hk::find_service(34u));
}

}  // namespace
