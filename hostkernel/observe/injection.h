// Fault rules (the grammar is in hostkernel --help): which calls a rule picks, and
// what it changes. An answer (error=, retval=, eof) replaces the call; the other
// actions are applied by the call's handler where it makes the record: a count it
// limits, a stat record or a batch of directory records it amends before its one
// write into the image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

struct Call;

struct FaultRule {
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

    // At most max= bytes of a transfer of count.
    uint64_t limit(uint64_t count) const { return max && *max < count ? *max : count; }
    // The stat record with the fields the rule sets; true if it sets any.
    bool amend(struct stat& st) const;
};

// Parses one rule; false with a message that says what is wrong.
bool parse_fault_rule(std::string_view text, FaultRule& rule, std::string& error);
// Parses every rule of a list; false with the first one that is wrong and why.
bool parse_fault_rules(const std::vector<std::string>& texts, std::vector<FaultRule>& rules, std::string& error);

// An errno by name ("EIO") or number ("5"); 0 if unknown.
int parse_errno(std::string_view text);
const char* errno_name(int code);

// The first rule that picks this call (counting the occurrence for every rule
// whose service, descriptor and path match), or null.
FaultRule* pick_rule(std::vector<FaultRule>& rules, const Call& call);

}  // namespace hk
