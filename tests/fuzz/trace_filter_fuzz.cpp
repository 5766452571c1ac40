// The trace filter's parser on any text: an expression it takes leaves a sorted set
// of services, each once, and statuses among the three; one it refuses says why and
// leaves the filter as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "observe/trace_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    hk::TraceFilter filter;
    const hk::Result<void> applied = hk::apply_trace_filter(filter, text);
    if (!applied) {
        if (applied.error().empty() || !filter.shows_all()) std::abort();
        return 0;
    }
    const auto& s = filter.services;
    bool ordered = std::adjacent_find(s.begin(), s.end(), [](uint32_t a, uint32_t b) { return a >= b; }) == s.end();
    bool statuses = (filter.statuses & ~(hk::STATUS_SUCCESSFUL | hk::STATUS_FAILED | hk::STATUS_INJECTED)) == 0;
    if (!ordered || !statuses) std::abort();
    return 0;
}
