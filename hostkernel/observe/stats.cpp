// The --stats summary of a run.
#include <cstdio>
#include <map>
#include <string>

#include "abi/service_table.h"
#include "run_stats.h"

namespace hk {

std::string RunStats::text() const {
    std::map<std::string, uint64_t> by_name;
    for (uint32_t nr = 0; nr < by_number.size(); nr++) {
        if (!by_number[nr]) continue;
        const ServiceRow* row = find_service(nr);
        by_name[row ? std::string(row->name) : "unknown_" + std::to_string(nr)] = by_number[nr];
    }
    if (beyond_numbers) by_name["unknown_64_and_above"] = beyond_numbers;
    std::string s = "hostkernel: stats:\n";
    for (const auto& [name, count] : by_name) s += "  " + name + " " + std::to_string(count) + "\n";
    s += "  descriptors opened " + std::to_string(opened) + ", closed " + std::to_string(closed) + "\n";
    if (lowest_sp != UINT64_MAX) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  lowest stack pointer 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(lowest_sp), static_cast<unsigned long>(deepest_trap()));
        s += buf;
    }
    if (deepest_touch != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  deepest stack byte touched 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(deepest_touch), static_cast<unsigned long>(initial_sp - deepest_touch));
        s += buf;
    }
    if (image_filter)
        s += *image_filter ? "  image process: its own seccomp filter holds\n"
                           : "  image process: without its own seccomp filter: a call into the host's vsyscall page "
                             "is made for it where the host emulates that page\n";
    return s + confinement;
}

}  // namespace hk
