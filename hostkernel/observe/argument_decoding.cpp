/*
 * Turns a call's raw 64-bit arguments into the text and the JSON of a trace. Both forms take each
 * argument's kind from the call's service row, and the kind decides how many bits count and how
 * they read. They share symbolic_name, so a name in a text line and the one beside a JSON number
 * agree. A record the call wrote takes the place of its address in text, while in JSON the address
 * stays and written_record_json adds the record apart. Nothing is kept between calls; the JSON
 * functions append to the caller's string.
 */
#include "observe/argument_decoding.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdio>

#include "abi/interface.h"
#include "observe/json_values.h"
#include "observe/record_decoding.h"
#include "observe/trace.h"

namespace hk {
namespace {

// Names each known bit, clears it, and shows what is left in hex, so that no bit is lost. On
// x86-64, 0x241 gives O_WRONLY|O_CREAT|O_TRUNC.
std::string open_flags(int32_t f) {
    static constexpr struct {
        int32_t bit;
        const char* name;
    } FLAGS[] = {{O_CREAT, "O_CREAT"},       {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
                 {O_TRUNC, "O_TRUNC"},       {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
                 {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"}, {O_CLOEXEC, "O_CLOEXEC"},
                 {O_PATH, "O_PATH"}};
    // The access mode is a number in the low two bits, not a set of flags: O_RDONLY is 0 and could
    // not be found by a bit test.
    int32_t access = f & 3;
    std::string s = access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : access == O_RDWR ? "O_RDWR" : "3";
    int32_t rest = f & ~3;
    for (const auto& flag : FLAGS) {
        if (rest & flag.bit) {
            s += "|" + std::string(flag.name);
            rest &= ~flag.bit;
        }
    }
    // The cast to 32 bits comes before hex widens the value: bit 31 alone shows as 0x80000000,
    // without a sign extension to 64 bits.
    if (rest) s += "|" + hex(static_cast<uint32_t>(rest));
    return s;
}

// The separator goes in only once something stands before it. On Linux 0x1900 gives
// AT_SYMLINK_NOFOLLOW|AT_EMPTY_PATH|0x800: a bit without a name here is kept in hex.
std::string at_flags(int32_t f) {
    if (f == 0) return "0";
    std::string s;
    if (f & AT_SYMLINK_NOFOLLOW) s += "AT_SYMLINK_NOFOLLOW";
    if (f & AT_EMPTY_PATH) s += std::string(s.empty() ? "" : "|") + "AT_EMPTY_PATH";
    int32_t rest = f & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH);
    if (rest) s += std::string(s.empty() ? "" : "|") + hex(static_cast<uint32_t>(rest));
    return s;
}

// The value is the index, so a list must stand in numeric order from 0 without gaps. Outside it
// there is no name: a whence of 5 has none, and the text line falls back to the number.
std::optional<std::string> named(int32_t v, std::initializer_list<const char*> names) {
    if (v >= 0 && static_cast<size_t>(v) < names.size()) return names.begin()[v];
    return std::nullopt;
}

// The name a text line gives a value of this kind, where it gives one.
std::optional<std::string> symbolic_name(Arg kind, int32_t v) {
    switch (kind) {
        case Arg::DirFd:
            if (v == vesk::AT_FDCWD_VALUE) return "AT_FDCWD";
            return std::nullopt;
        case Arg::OpenFlags: return open_flags(v);
        case Arg::AtFlags: return at_flags(v);
        case Arg::Whence: return named(v, {"SEEK_SET", "SEEK_CUR", "SEEK_END", "SEEK_DATA", "SEEK_HOLE"});
        case Arg::ClockId:
            return named(v, {"CLOCK_REALTIME", "CLOCK_MONOTONIC", "CLOCK_PROCESS_CPUTIME_ID", "CLOCK_THREAD_CPUTIME_ID"});
        default: return std::nullopt;
    }
}

// Octal with a leading 0, as modes are usually written: 420 gives 0644. Zero is apart, or it would
// read 00. At most 11 octal digits, the prefix and the terminator fit the buffer.
std::string mode_text(int32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode));
    return mode == 0 ? "0" : buf;
}

// An address the call wrote a record at: the record where the call wrote one.
std::string written_text(const CallView& c, Arg kind, uint64_t v) {
    // Without a record, as after a failed call, the address is all there is to show; it also
    // stands in where record_text gives nothing.
    if (!c.record) return pointer(v);
    return record_text(kind, *c.record).value_or(pointer(v));
}

// An unused argument is not written.
void argument_json(std::string& out, const CallView& c, int i) {
    Arg kind = c.row.args[static_cast<size_t>(i)];
    std::string_view key = c.row.arg_names[static_cast<size_t>(i)];
    uint64_t v = c.args[static_cast<size_t>(i)];
    // A 32-bit argument is cut to its low half before it is printed, so what the upper half of the
    // register holds does not show: 0xffffff9c and 0xffffffffffffff9c both read -100.
    switch (width_of(kind)) {
        case Width::Unused: return;
        case Width::Signed32: json_signed_member(out, key, static_cast<int32_t>(v)); break;
        case Width::Unsigned32: json_unsigned_member(out, key, static_cast<uint32_t>(v)); break;
        case Width::Full64:
            json_key(out, key);
            if (kind == Arg::Size) json_unsigned(out, v);
            else if (kind == Arg::Offset) json_signed(out, static_cast<int64_t>(v));
            else json_address(out, v);
            break;
    }
    // Cutting v to 32 bits loses nothing here: the kinds that symbolic_name knows are all read as
    // 32-bit integers, and for an address or a size it gives no name.
    if (auto name = symbolic_name(kind, static_cast<int32_t>(v))) json_string_member(out, std::string(key) + "_name", *name);
}

}  // namespace

std::string hex(uint64_t v) {
    // Room for the longest result: 0x, 16 digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string pointer(uint64_t v) { return v == 0 ? "NULL" : hex(v); }

std::string argument_text(const CallView& c, int i) {
    Arg kind = c.row.args[static_cast<size_t>(i)];
    uint64_t v = c.args[static_cast<size_t>(i)];
    int32_t s32 = static_cast<int32_t>(v);
    switch (kind) {
        case Arg::None: return "";
        case Arg::DirFd: case Arg::OpenFlags: case Arg::AtFlags: case Arg::Whence: case Arg::ClockId:
            // A descriptor, clock or whence without a name is shown as its signed number.
            return symbolic_name(kind, s32).value_or(std::to_string(s32));
        case Arg::Mode: return mode_text(s32);
        case Arg::Fd: case Arg::Prot: case Arg::MapFlags: case Arg::Pid: case Arg::Status:
        case Arg::WaitOptions:
            return std::to_string(s32);
        case Arg::Uint: return std::to_string(static_cast<uint32_t>(v));
        case Arg::RebootWord: return hex(static_cast<uint32_t>(v));
        case Arg::Size: return std::to_string(v);
        case Arg::Offset: return std::to_string(static_cast<int64_t>(v));
        case Arg::Ptr: return pointer(v);
        case Arg::OutStat: case Arg::OutRecords: case Arg::OutTimespec: case Arg::OutUtsname:
            return written_text(c, kind, v);
        // Where no path was copied, the address is shown instead; the data of a read or write
        // below is treated alike.
        case Arg::Path: return c.path ? quoted(*c.path) : pointer(v);
        case Arg::InData:
        case Arg::OutData: return c.data ? quoted(*c.data) : pointer(v);
    }
    // A kind that has no case above ends here, as its full 64 bits in hex.
    return hex(v);
}

void arguments_json(std::string& out, const CallView& c) {
    out += ",\"arguments\":{";
    for (int i = 0; i < 6; i++) argument_json(out, c, i);
    out += '}';
}

void written_record_json(std::string& out, const CallView& c) {
    if (!c.record) return;
    // The record is passed under each argument kind of the row, since the kind tells record_json
    // how to read the bytes.
    for (Arg kind : c.row.args) record_json(out, kind, *c.record);
}

}  // namespace hk
