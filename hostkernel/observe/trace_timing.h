// The times a trace line can show: the wall time at a call's entry, the time since
// the previous line's call, and how long hostkernel took to answer the call.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace hk {

struct TraceTimes {
    bool absolute = false;   // wall time of the entry, HH:MM:SS.uuuuuu local time
    bool relative = false;   // seconds since the entry of the previous call shown
    bool durations = false;  // seconds spent answering, <S.uuuuuu> at the end

    bool any() const { return absolute || relative || durations; }
};

// One call's times, taken around its dispatch; all zero where nothing asked for them.
struct CallTiming {
    timespec wall{};          // CLOCK_REALTIME at the entry, read only when wall is asked for
    int64_t entry_ns = 0;     // CLOCK_MONOTONIC at the entry
    int64_t duration_ns = 0;  // from the entry to the answer

    static CallTiming start(bool wall);
    void finish();
};

// What a text line starts with ("" or "12:34:56.123456 " and/or "     0.000123 "),
// and ends with ("" or " <0.000012>"); since_previous_ns is the relative time.
std::string text_time_prefix(const TraceTimes& times, const CallTiming& timing, int64_t since_previous_ns);
std::string text_time_suffix(const TraceTimes& times, const CallTiming& timing);
// The same times as JSON fields, each after a comma, in seconds as numbers:
// "time" (since the epoch), "relative", "duration".
std::string json_time_fields(const TraceTimes& times, const CallTiming& timing, int64_t since_previous_ns);

}  // namespace hk
