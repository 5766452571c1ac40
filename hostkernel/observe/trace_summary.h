// The summary table of a run's calls: per service, how many, how many failed, and
// the time hostkernel spent answering them, in total and on average. It counts
// every call, whatever the trace's filter shows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "abi/call.h"

namespace hk {

class TraceSummary {
public:
    void add(const Call& call, int64_t duration_ns);
    // The table, the services by time spent (most first), then a total line.
    std::string table() const;

private:
    struct Row {
        uint64_t calls = 0;
        uint64_t errors = 0;
        int64_t ns = 0;
    };
    std::map<uint32_t, Row> rows_;  // by service number
};

}  // namespace hk
