// Which calls the trace shows, in the grammar of the usual system-call tracer's
// -e: trace=SET picks services, status=SET picks results.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "abi/call.h"
#include "result.h"

namespace hk {

// A call's statuses, as bits: an injected call has two (injected, and failed or successful).
enum CallStatus : uint8_t {
    STATUS_SUCCESSFUL = 1,
    STATUS_FAILED = 2,
    STATUS_INJECTED = 4,
};

struct TraceFilter {
    // The services shown: those in the set, or with except, those not in it.
    std::vector<uint32_t> services;  // sorted, each once
    bool except = true;              // the default: none left out
    // The results shown: those calls with one of these statuses, or with
    // statuses_except, those with none of them.
    uint8_t statuses = 0;
    bool statuses_except = true;

    bool shows(const Call& call) const;
    // Whether it shows some calls of service nr: those with a status it shows.
    bool shows_service(uint32_t nr) const;
    // Whether it shows every call, as when nothing was asked.
    bool shows_all() const { return except && services.empty() && statuses_except && !statuses; }
};

// Applies one expression to the filter: "trace=SET", "status=SET", or a bare SET
// (trace=). A SET is a comma-separated list; a call is shown when it is in the
// SET, or after a leading "!", when it is in none of it (status=!injected: the
// calls not injected). trace= takes service names, numbers, all, none and the classes %file (services
// with a path) and %desc (services with a descriptor); status= takes failed,
// successful and injected. A later trace= or status= replaces an earlier one.
Result<void> apply_trace_filter(TraceFilter& filter, std::string_view expression);

}  // namespace hk
