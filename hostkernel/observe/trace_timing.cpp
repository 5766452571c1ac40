/*
 * Reads the clocks around a call and formats the times for text and JSON lines. CallTiming::start
 * comes before the call and finish after it; the formatters then add only the fields that
 * TraceTimes asks for, and give an empty string when it asks for none.
 */
#include "observe/trace_timing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace hk {
namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;

// This clock doesn't jump when the wall time is set, so differences of its readings hold as
// durations.
int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

// Seconds with 6 decimals (microseconds) or 9 (nanoseconds), at least width wide: "0.000012".
std::string seconds(int64_t ns, int decimals, int width = 0) {
    // Digits beyond the decimals are cut, not rounded: 12999 ns with 6 decimals gives 12999 / 1000
    // = 12, padded to "0.000012".
    int64_t unit = decimals == 6 ? 1000 : 1;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%*" PRId64 ".%0*" PRId64, std::max(0, width - decimals - 1), ns / NS_PER_SECOND,
                  decimals, ns % NS_PER_SECOND / unit);
    return buf;
}

std::string wall_clock(const timespec& wall) {
    tm local{};
    localtime_r(&wall.tv_sec, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min, local.tm_sec,
                  wall.tv_nsec / 1000);
    return buf;
}

}  // namespace

CallTiming CallTiming::start(bool wall) {
    CallTiming timing;
    if (wall) clock_gettime(CLOCK_REALTIME, &timing.wall);
    // Read last, so that reading the wall clock doesn't count towards the duration.
    timing.entry_ns = monotonic_ns();
    return timing;
}

// Needs an entry_ns from start(); with its default of 0 the duration would be the clock's whole
// reading.
void CallTiming::finish() { duration_ns = monotonic_ns() - entry_ns; }

std::string text_time_prefix(const TraceTimes& times, const CallTiming& timing, int64_t since_previous_ns) {
    std::string prefix = times.absolute ? wall_clock(timing.wall) : "";
    // Width 13 leaves 6 places for whole seconds, which keeps the lines aligned.
    if (times.relative) prefix += seconds(since_previous_ns, 6, 13) + " ";
    return prefix;
}

std::string text_time_suffix(const TraceTimes& times, const CallTiming& timing) {
    return times.durations ? " <" + seconds(timing.duration_ns, 6) + ">" : "";
}

// The epoch's seconds leave a double room for microseconds only; the other two
// are short enough for nanoseconds.
std::string json_time_fields(const TraceTimes& times, const CallTiming& timing, int64_t since_previous_ns) {
    std::string fields;
    if (times.absolute) fields += ",\"time\":" + seconds(timing.wall.tv_sec * NS_PER_SECOND + timing.wall.tv_nsec, 6);
    if (times.relative) fields += ",\"relative\":" + seconds(since_previous_ns, 9);
    if (times.durations) fields += ",\"duration\":" + seconds(timing.duration_ns, 9);
    return fields;
}

}  // namespace hk
