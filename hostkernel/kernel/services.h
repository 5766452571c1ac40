// The kernel's services, one handler per row of the service table: each decodes its
// arguments from the call by position, returns early on error, and gives the result
// for the image (a value, or a negated errno). Only the table names them.
#pragma once

#include <cstdint>

namespace hk {

struct Call;
class Kernel;

// Reading and seeking (read_services.cpp).
int64_t sys_read(Kernel& k, Call& c);
int64_t sys_write(Kernel& k, Call& c);
int64_t sys_lseek(Kernel& k, Call& c);

// Opening and folders (open_services.cpp).
int64_t sys_openat(Kernel& k, Call& c);
int64_t sys_close(Kernel& k, Call& c);
int64_t sys_chdir(Kernel& k, Call& c);
int64_t sys_getcwd(Kernel& k, Call& c);
int64_t sys_mkdirat(Kernel& k, Call& c);

// Examining (stat_services.cpp) and listing (listing_services.cpp).
int64_t sys_newfstatat(Kernel& k, Call& c);
int64_t sys_getdents64(Kernel& k, Call& c);

// The system (system_services.cpp).
int64_t sys_exit(Kernel& k, Call& c);
int64_t sys_getpid(Kernel& k, Call& c);
int64_t sys_clock_gettime(Kernel& k, Call& c);
int64_t sys_uname(Kernel& k, Call& c);
int64_t sys_reboot(Kernel& k, Call& c);
int64_t sys_getuid(Kernel& k, Call& c);
int64_t sys_geteuid(Kernel& k, Call& c);
int64_t sys_getgid(Kernel& k, Call& c);
int64_t sys_getegid(Kernel& k, Call& c);

}  // namespace hk
