// The CPU time that the image has used, as its engine can tell it.
#pragma once

#include <time.h>

#include <cerrno>

namespace hk {

class CpuClock {
public:
    virtual ~CpuClock() = default;
    // Of its process or of its thread; 0 or a negated errno. This default reads
    // the calling thread's and process's clocks: right where the image runs in
    // the thread that serves it, hostkernel's own work included.
    virtual int cpu_time(bool thread, timespec& out) const {
        return clock_gettime(thread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &out) == 0 ? 0 : -errno;
    }
};

}  // namespace hk
