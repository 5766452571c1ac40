// Fault rules: pick calls and change what they give.
//   SERVICE[,SERVICE...][:fd=N][:path=P][:when=N|N+|N+S|N..M]:ACTION[:ACTION...]
// Actions: error=CODE, retval=V, max=N, eof, size=V, mode=V, uid=V, gid=V,
// and for getdents64 record=K with reclen=V or noterm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

struct Call;

struct FaultRule {
    std::string text;
    bool all_services = false;
    std::vector<uint32_t> services;
    std::optional<int32_t> fd;
    std::optional<std::string> path;
    uint64_t when_first = 1;
    uint64_t when_last = UINT64_MAX;
    uint64_t when_step = 1;

    // Answers that replace the call.
    std::optional<int64_t> retval;  // error=CODE is retval=-CODE
    bool eof = false;
    // Changes to what the call does.
    std::optional<uint64_t> max;
    std::optional<int64_t> st_size;
    std::optional<uint32_t> st_mode, st_uid, st_gid;
    std::optional<uint32_t> record;  // 1-based, within one getdents64 batch
    std::optional<uint16_t> reclen;
    bool noterm = false;

    uint64_t seen = 0;  // matching calls so far

    bool replaces_call() const { return retval.has_value() || eof; }
    bool changes_stat() const { return st_size || st_mode || st_uid || st_gid; }
    bool changes_record() const { return record.has_value(); }
};

// Parses one rule; false with a message that says what is wrong.
bool parse_fault_rule(std::string_view text, FaultRule& rule, std::string& error);

// An errno by name ("EIO") or number ("5"); 0 if unknown.
int parse_errno(std::string_view text);
const char* errno_name(int code);

// The first rule that picks this call (counting the occurrence for every rule
// whose service, descriptor and path match), or null.
FaultRule* pick_rule(std::vector<FaultRule>& rules, const Call& call);

}  // namespace hk
