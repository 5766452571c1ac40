#include "observe/trace.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "abi/service_table.h"
#include "observe/injection.h"

namespace hk {
namespace {

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string pointer(uint64_t v) { return v == 0 ? "NULL" : hex(v); }

std::string open_flags(int32_t f) {
    static constexpr struct {
        int32_t bit;
        const char* name;
    } FLAGS[] = {{O_CREAT, "O_CREAT"},       {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
                 {O_TRUNC, "O_TRUNC"},       {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
                 {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"}, {O_CLOEXEC, "O_CLOEXEC"},
                 {O_PATH, "O_PATH"}};
    int32_t access = f & 3;
    std::string s = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : access == O_RDWR ? "O_RDWR" : "3";
    int32_t rest = f & ~3;
    for (const auto& flag : FLAGS) {
        if (rest & flag.bit) {
            s += "|" + std::string(flag.name);
            rest &= ~flag.bit;
        }
    }
    if (rest) s += "|" + hex(static_cast<uint32_t>(rest));
    return s;
}

std::string at_flags(int32_t f) {
    if (f == 0) return "0";
    std::string s;
    if (f & AT_SYMLINK_NOFOLLOW) s += "AT_SYMLINK_NOFOLLOW";
    if (f & AT_EMPTY_PATH) s += std::string(s.empty() ? "" : "|") + "AT_EMPTY_PATH";
    int32_t rest = f & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH);
    if (rest) s += std::string(s.empty() ? "" : "|") + hex(static_cast<uint32_t>(rest));
    return s;
}

std::string named(int32_t v, std::initializer_list<const char*> names) {
    if (v >= 0 && static_cast<size_t>(v) < names.size()) return names.begin()[v];
    return std::to_string(v);
}

std::string quoted(std::string_view bytes) {
    std::string s = "\"" + escape_bytes(bytes, DATA_SHOWN) + "\"";
    if (bytes.size() > DATA_SHOWN) s += "...";
    return s;
}

std::string decode(const Call& c, int i) {
    uint64_t v = c.args[static_cast<size_t>(i)];
    int32_t s32 = c.int_arg(i);
    switch (c.row->args[static_cast<size_t>(i)]) {
        case Arg::None: return "";
        case Arg::DirFd: return s32 == vesk::AT_FDCWD_VALUE ? "AT_FDCWD" : std::to_string(s32);
        case Arg::OpenFlags: return open_flags(s32);
        case Arg::AtFlags: return at_flags(s32);
        case Arg::Mode: {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(s32));
            return s32 == 0 ? "0" : buf;
        }
        case Arg::Whence: return named(s32, {"SEEK_SET", "SEEK_CUR", "SEEK_END", "SEEK_DATA", "SEEK_HOLE"});
        case Arg::ClockId:
            return named(s32, {"CLOCK_REALTIME", "CLOCK_MONOTONIC", "CLOCK_PROCESS_CPUTIME_ID", "CLOCK_THREAD_CPUTIME_ID"});
        case Arg::Fd: case Arg::Prot: case Arg::MapFlags: case Arg::Pid: case Arg::Status:
        case Arg::WaitOptions:
            return std::to_string(s32);
        case Arg::Uint: return std::to_string(c.uint_arg(i));
        case Arg::RebootWord: return hex(c.uint_arg(i));
        case Arg::Size: return std::to_string(v);
        case Arg::Offset: return std::to_string(static_cast<int64_t>(v));
        case Arg::Ptr: case Arg::OutStat: case Arg::OutRecords: return pointer(v);
        case Arg::Path: return c.path ? quoted(*c.path) : pointer(v);
        case Arg::InData:
        case Arg::OutData: return c.data ? quoted(*c.data) : pointer(v);
    }
    return hex(v);
}

void json_string(std::string& out, std::string_view bytes) {
    out += '"';
    for (unsigned char b : bytes) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7f) {
            out += static_cast<char>(b);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        }
    }
    out += '"';
}

std::string text_line(const Call& c) {
    std::string line;
    if (!c.row) {
        line = "unknown_" + std::to_string(c.nr) + "(";
        for (size_t i = 0; i < 6; i++) line += (i ? ", " : "") + hex(c.args[i]);
        line += ")";
    } else {
        line = std::string(c.row->name) + "(";
        bool first = true;
        for (int i = 0; i < 6; i++) {
            if (c.row->args[static_cast<size_t>(i)] == Arg::None) continue;
            line += (first ? "" : ", ") + decode(c, i);
            first = false;
        }
        line += ")";
    }
    line += " = " + std::to_string(c.result);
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
    if (c.data) r.data = std::string(*c.data);
    r.injected = c.injected;
    return r;
}

std::string json_line(const TraceRecord& r) {
    std::string out = "{\"seq\":" + std::to_string(r.seq) + ",\"nr\":" + std::to_string(r.nr) + ",\"name\":";
    json_string(out, r.name);
    out += ",\"args\":[";
    for (size_t i = 0; i < 6; i++) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "\"0x%016" PRIx64 "\"", r.args[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    out += "],\"ret\":" + std::to_string(r.ret);
    if (r.path) {
        out += ",\"path\":";
        json_string(out, *r.path);
    }
    if (r.data) {
        out += ",\"data\":";
        json_string(out, *r.data);
    }
    if (r.injected) out += ",\"injected\":true";
    out += "}";
    return out;
}

}  // namespace

std::string escape_bytes(std::string_view bytes, size_t limit) {
    std::string s;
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
            line.insert(line.size() - 1, json_time_fields(times, timing, since_previous));
            std::fprintf(json_, "%s\n", line.c_str());
        }
        if (records_) records_->push_back(std::move(r));
    }
}

void Tracer::record(Call&& call, const CallTiming& timing) {
    if (summary_) summary_->add(call, timing.duration_ns);
    if (options_.filter.shows(call)) show(call, timing);
    Recent& kept = recent_[recorded_++ % recent_.size()];
    kept.call = std::move(call);
    if (kept.call.data) {
        size_t n = std::min(kept.call.data->size(), kept.data.size());
        std::memcpy(kept.data.data(), kept.call.data->data(), n);
        kept.call.data = std::string_view(kept.data.data(), n);
    }
}

std::string Tracer::recent() const {
    std::string s;
    size_t first = recorded_ > recent_.size() ? recorded_ - recent_.size() : 0;
    for (size_t i = first; i < recorded_; i++) s += "  " + text_line(recent_[i % recent_.size()].call) + "\n";
    return s;
}

}  // namespace hk
