// The services of the system: exit, ids, clocks, the system name, power-off.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/services.h"
#include "version.h"

namespace hk {
namespace {

constexpr size_t UTSNAME_FIELD = 65;
constexpr size_t UTSNAME_FIELDS = 6;
using vesk::REBOOT_CMD_HALT, vesk::REBOOT_CMD_POWER_OFF, vesk::REBOOT_MAGIC1;
constexpr uint32_t REBOOT_MAGIC2[] = {vesk::REBOOT_MAGIC2, vesk::REBOOT_MAGIC2A, vesk::REBOOT_MAGIC2B,
                                      vesk::REBOOT_MAGIC2C};

}  // namespace

int64_t sys_exit(Kernel& k, Call& c) {
    if (k.holds_descriptor("at _exit")) return 0;
    k.end_run(Outcome::Exited, c.int_arg(0));
    return 0;
}

// The image is the first and only process of its kernel.
int64_t sys_getpid(Kernel&, Call&) { return 1; }

// The CPU clocks are the image's, as its engine tells them; the other clocks are
// the host's, each answered as Linux answers it. Negative ids name another
// process's or thread's CPU clock on Linux: the image has none to name.
int64_t sys_clock_gettime(Kernel& k, Call& c) {
    int32_t id = c.int_arg(0);
    if (id < 0) return -EINVAL;
    timespec ts{};
    if (id == CLOCK_PROCESS_CPUTIME_ID || id == CLOCK_THREAD_CPUTIME_ID) {
        if (int rc = k.clock.cpu_time(id == CLOCK_THREAD_CPUTIME_ID, ts); rc < 0) return rc;
    } else if (clock_gettime(id, &ts) != 0) {
        return -errno;
    }
    auto record = std::span(reinterpret_cast<const uint8_t*>(&ts), sizeof ts);
    if (int rc = k.write_memory(c.args[1], record); rc < 0) return rc;
    c.keep_record(record);
    return 0;
}

int64_t sys_uname(Kernel& k, Call& c) {
    char record[UTSNAME_FIELD * UTSNAME_FIELDS] = {};
    const std::string fields[UTSNAME_FIELDS] = {k.options.sysname, "hostkernel", HOSTKERNEL_VERSION, "#1",
                                                "x86_64",          "(none)"};
    for (size_t i = 0; i < UTSNAME_FIELDS; i++)
        std::memcpy(record + i * UTSNAME_FIELD, fields[i].data(), std::min(fields[i].size(), UTSNAME_FIELD - 1));
    auto written = std::span(reinterpret_cast<const uint8_t*>(record), sizeof record);
    if (int rc = k.write_memory(c.args[0], written); rc < 0) return rc;
    c.keep_record(written);
    return 0;
}

int64_t sys_reboot(Kernel& k, Call& c) {
    uint32_t magic1 = c.uint_arg(0), magic2 = c.uint_arg(1), cmd = c.uint_arg(2);
    if (magic1 != REBOOT_MAGIC1 || std::find(std::begin(REBOOT_MAGIC2), std::end(REBOOT_MAGIC2), magic2) == std::end(REBOOT_MAGIC2))
        return -EINVAL;
    if (cmd != REBOOT_CMD_POWER_OFF && cmd != REBOOT_CMD_HALT) return -EINVAL;
    if (k.holds_descriptor("at power-off")) return 0;
    k.end_run(Outcome::PoweredOff);
    return 0;
}

int64_t sys_getuid(Kernel&, Call&) { return getuid(); }
int64_t sys_geteuid(Kernel&, Call&) { return geteuid(); }
int64_t sys_getgid(Kernel&, Call&) { return getgid(); }
int64_t sys_getegid(Kernel&, Call&) { return getegid(); }

}  // namespace hk
