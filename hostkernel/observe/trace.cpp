/*
 * Turns finished calls into trace output and keeps the latest ones for a failure report.
 * Tracer::record is the way in: it feeds the summary, passes calls that the filter shows to
 * show(), then moves the call into a ring that recent() prints. Text lines are made straight from
 * the Call, JSON lines from a TraceRecord that owns its bytes, and both reach the argument
 * decoders through a CallView.
 */
#include "observe/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "abi/service_table.h"
#include "observe/argument_decoding.h"
#include "observe/injection.h"
#include "observe/json_values.h"

namespace hk {
namespace {

// The row is dereferenced, so this is for calls with a known service; text_line tests that first.
CallView view_of(const Call& c) {
    return {*c.row, c.args, c.path, c.data, c.record};
}

CallView view_of(const TraceRecord& r, const ServiceRow& row) {
    std::optional<std::span<const uint8_t>> record;
    // The span points into the string held by r, which must outlive the view.
    if (r.record) record = std::span(reinterpret_cast<const uint8_t*>(r.record->data()), r.record->size());
    return {row, r.args, r.path, r.data, record};
}

std::string text_line(const Call& c) {
    std::string line;
    if (!c.row) {
        // Without a row nothing tells how many arguments count, so all six are shown raw.
        line = "unknown_" + std::to_string(c.nr) + "(";
        for (size_t i = 0; i < 6; i++) line += (i ? ", " : "") + hex(c.args[i]);
        line += ")";
    } else {
        line = std::string(c.row->name) + "(";
        CallView view = view_of(c);
        bool first = true;
        for (int i = 0; i < 6; i++) {
            if (c.row->args[static_cast<size_t>(i)] == Arg::None) continue;
            // The index is the argument's own position, not its place among those shown, because
            // the decoder looks it up by position.
            line += (first ? "" : ", ") + argument_text(view, i);
            first = false;
        }
        line += ")";
    }
    line += " = " + std::to_string(c.result);
    // An error is a negated errno, so the sign is turned for the name: -5 reads "= -5 EIO".
    if (is_error(c.result)) line += std::string(" ") + errno_name(static_cast<int>(-c.result));
    if (c.injected) line += " (INJECTED)";
    return line;
}

TraceRecord to_record(const Call& c) {
    TraceRecord r;
    r.seq = c.seq;
    r.nr = c.nr;
    r.name = c.row ? std::string(c.row->name) : "unknown";
    r.args = c.args;
    r.ret = c.result;
    r.path = c.path;
    // The call's data and record are views of memory it does not own; the copies let a collected
    // record outlive them.
    if (c.data) r.data = std::string(*c.data);
    if (c.record) r.record = std::string(reinterpret_cast<const char*>(c.record->data()), c.record->size());
    r.injected = c.injected;
    return r;
}

std::string json_line(const TraceRecord& r) {
    // A TraceRecord carries no row, so it is found again by number. Without one, the decoded
    // arguments and the written record are left out.
    const ServiceRow* row = find_service(r.nr);
    std::string out = "{\"seq\":" + std::to_string(r.seq) + ",\"nr\":" + std::to_string(r.nr) + ",\"name\":";
    json_string(out, r.name);
    out += ",\"args\":[";
    for (size_t i = 0; i < 6; i++) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "\"0x%016" PRIx64 "\"", r.args[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    out += "]";
    if (row) arguments_json(out, view_of(r, *row));
    out += ",\"ret\":" + std::to_string(r.ret);
    if (is_error(r.ret)) json_string_member(out, "error", errno_name(static_cast<int>(-r.ret)));
    if (r.path) json_string_member(out, "path", *r.path);
    if (r.data) json_string_member(out, "data", *r.data);
    if (row) written_record_json(out, view_of(r, *row));
    if (r.injected) out += ",\"injected\":true";
    out += "}";
    return out;
}

}  // namespace

std::string quoted(std::string_view bytes) {
    std::string s = "\"" + escape_bytes(bytes, DATA_SHOWN) + "\"";
    // The dots stand outside the closing quote, so they cannot be taken for data.
    if (bytes.size() > DATA_SHOWN) s += "...";
    return s;
}

std::string escape_bytes(std::string_view bytes, size_t limit) {
    std::string s;
    // The limit counts input bytes, not characters written: one NUL byte becomes the four
    // characters \x00.
    for (size_t i = 0; i < bytes.size() && i < limit; i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    s += static_cast<char>(b);
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", b);
                    s += buf;
                }
        }
    }
    return s;
}

// The times wrap the line: text before and after it, JSON fields at the object's end.
void Tracer::show(const Call& call, const CallTiming& timing) {
    const TraceTimes& times = options_.times;
    // Measured from entry to entry of calls that reach show(), so filtered calls do not count. A
    // negative previous entry means there was none: entries at 100 and 350 give 0, then 250.
    int64_t since_previous = previous_entry_ns_ < 0 ? 0 : timing.entry_ns - previous_entry_ns_;
    previous_entry_ns_ = timing.entry_ns;
    if (text_) {
        std::string line = text_time_prefix(times, timing, since_previous) + text_line(call);
        std::fprintf(text_, "%s%s\n", line.c_str(), text_time_suffix(times, timing).c_str());
    }
    if (json_ || records_) {
        TraceRecord r = to_record(call);
        if (json_) {
            std::string line = json_line(r);
            // The line ends in the object's closing brace, so inserting one place before the end
            // puts the times inside the object.
            line.insert(line.size() - 1, json_time_fields(times, timing, since_previous));
            std::fprintf(json_, "%s\n", line.c_str());
        }
        // This comes last because the move empties the record that json_line reads.
        if (records_) records_->push_back(std::move(r));
    }
}

void Tracer::record(Call&& call, const CallTiming& timing) {
    // The summary counts calls whether or not the filter shows them. Both uses must come before
    // the call is moved away below.
    if (summary_) summary_->add(call, timing.duration_ns);
    if (traces() && options_.filter.shows(call)) show(call, timing);
    // The oldest slot is overwritten: in a ring of 8, the ninth call goes into slot 0. Filtered
    // calls are kept too.
    Recent& kept = recent_[recorded_++ % recent_.size()];
    kept.call = std::move(call);
    // The record's room is the next call's: a report shows the pointer.
    kept.call.record.reset();
    if (kept.call.data) {
        size_t n = std::min(kept.call.data->size(), kept.data.size());
        std::memcpy(kept.data.data(), kept.call.data->data(), n);
        // The view is turned to the slot's own copy, cut to its room, so it stays valid once the
        // caller's bytes are gone.
        kept.call.data = std::string_view(kept.data.data(), n);
    }
}

std::string Tracer::recent() const {
    std::string s;
    // Oldest first: after 10 calls in a ring of 8, it starts at call 2 and ends with slots 0 and
    // 1.
    size_t first = recorded_ > recent_.size() ? recorded_ - recent_.size() : 0;
    for (size_t i = first; i < recorded_; i++) s += "  " + text_line(recent_[i % recent_.size()].call) + "\n";
    return s;
}

}  // namespace hk
