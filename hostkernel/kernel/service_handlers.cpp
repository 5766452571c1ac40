// The kernel's service table: every service of the interface (abi/interface.h)
// with the handler that serves it, and how rows are found. Rows are found by
// number at every trap: the table is indexed once.
#include <algorithm>

#include "abi/service_table.h"
#include "kernel/services.h"

namespace hk {
namespace {

// The handler of each service the kernel serves; every other service of the
// interface answers -ENOSYS.
using S = vesk::Service;
constexpr struct {
    S service;
    Handler handler;
} SERVED[] = {
    {S::read, sys_read},
    {S::write, sys_write},
    {S::openat, sys_openat},
    {S::close, sys_close},
    {S::lseek, sys_lseek},
    {S::newfstatat, sys_newfstatat},
    {S::getdents64, sys_getdents64},
    {S::_exit, sys_exit},
    {S::getpid, sys_getpid},
    {S::gettid, sys_getpid},
    {S::clock_gettime, sys_clock_gettime},
    {S::uname, sys_uname},
    {S::reboot, sys_reboot},
    {S::getuid, sys_getuid},
    {S::geteuid, sys_geteuid},
    {S::getgid, sys_getgid},
    {S::getegid, sys_getegid},
    {S::chdir, sys_chdir},
    {S::getcwd, sys_getcwd},
    {S::mkdirat, sys_mkdirat},
};

constexpr Handler handler_of(uint32_t nr) {
    for (const auto& s : SERVED)
        if (static_cast<uint32_t>(s.service) == nr) return s.handler;
    return nullptr;
}

constexpr ServiceRow TABLE[] = {
#define SERVICE_ROW(nr, name, NAME, alias, ...) \
    {nr, #name, VESK_ARG_KINDS(__VA_ARGS__), handler_of(nr), #alias, VESK_ARG_NAMES(__VA_ARGS__)},
    VESK_SERVICES(SERVICE_ROW)
#undef SERVICE_ROW
};

}  // namespace

std::span<const ServiceRow> service_table() { return TABLE; }

const ServiceRow* find_service(uint32_t nr) {
    static const auto by_number = [] {
        std::array<const ServiceRow*, vesk::service_numbers()> index{};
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
