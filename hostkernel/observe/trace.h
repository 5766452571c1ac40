// The trace: one line per service call, decoded for people, or one JSON object
// per line for programs; also kept in memory for tests and fault reports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "abi/call.h"
#include "observe/trace_filter.h"
#include "observe/trace_summary.h"
#include "observe/trace_timing.h"

namespace hk {

// A decoded line shows this many bytes of a call's data or path, then "..." if
// there were more.
constexpr size_t DATA_SHOWN = 32;

struct TraceRecord {
    uint64_t seq = 0;
    uint32_t nr = 0;
    std::string name;
    std::array<uint64_t, 6> args{};
    int64_t ret = 0;
    std::optional<std::string> path;
    std::optional<std::string> data;
    std::optional<std::string> record;  // the record the call wrote into the image, its bytes
    bool injected = false;
};

// What the traces show of the calls: which, and with which times. The recent
// calls of a fault report are every call, without times.
struct TraceOptions {
    TraceFilter filter;
    TraceTimes times;
};

class Tracer {
public:
    // The summary, when there is one, counts every call.
    Tracer(FILE* text, FILE* json, std::vector<TraceRecord>* records, TraceOptions options = {},
           TraceSummary* summary = nullptr)
        : text_(text), json_(json), records_(records), options_(std::move(options)), summary_(summary) {}
    // Whether calls are to be timed (CallTiming), for the lines or the summary.
    bool timed() const { return summary_ || options_.times.any(); }
    // The times of a call entered now, as far as they are wanted: the wall time
    // only for lines that show it.
    CallTiming start_timing() const { return timed() ? CallTiming::start(options_.times.absolute) : CallTiming{}; }
    // Takes the call: it is kept among the last few for reports.
    void record(Call&& call, const CallTiming& timing = {});
    // The last few decoded lines, for a fault report.
    std::string recent() const;
    // Where a call of service nr keeps the record it writes into the image, for the
    // lines that show it; null when nothing is traced or the filter hides the service.
    std::vector<uint8_t>* record_room(uint32_t nr) {
        return traces() && options_.filter.shows_service(nr) ? &record_room_ : nullptr;
    }

private:
    bool traces() const { return text_ || json_ || records_; }
    void show(const Call& call, const CallTiming& timing);

    FILE* text_;
    FILE* json_;
    std::vector<TraceRecord>* records_;
    TraceOptions options_;
    TraceSummary* summary_;
    int64_t previous_entry_ns_ = -1;  // of the last call shown; -1: none yet
    // The last calls, formatted only when a report needs them; each keeps of its
    // data the bytes its line shows, and one more to tell whether there were more.
    struct Recent {
        Call call;
        std::array<char, DATA_SHOWN + 1> data{};
    };
    std::array<Recent, 8> recent_{};
    size_t recorded_ = 0;
    std::vector<uint8_t> record_room_;
};

// Escapes bytes for a trace line: printable ASCII as is, others as \n, \xNN...
std::string escape_bytes(std::string_view bytes, size_t limit);
// "bytes", escaped, at most DATA_SHOWN of them, then ... if there were more.
std::string quoted(std::string_view bytes);

}  // namespace hk
