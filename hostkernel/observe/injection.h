// Injection: the answers and changes that --fault rules put into chosen calls (the
// grammar is in hostkernel --help). A rule picks calls by service, descriptor, path
// and occurrence. An answer (error=, retval=, eof) replaces the call; the other
// actions are changes that the call's handler applies where it makes the record: a
// count it limits, a stat record or a batch of directory records it amends before
// its one write into the image.
//
// The rules are parsed once, before any run, into a plan that never changes; each
// run counts the calls that every rule matched in an Injector of its own, and a
// handler sees only the changes of the rule that picked its call (InjectedChanges).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "observe/injected_changes.h"
#include "result.h"

namespace hk {

struct Call;

// What a rule changes in what its call does, applied by the call's handler.
struct RuleChanges {
    std::optional<uint64_t> max;  // at most this many bytes per transfer
    std::optional<int64_t> st_size;
    std::optional<uint32_t> st_mode, st_uid, st_gid;
    std::optional<uint32_t> record;  // 1-based, within one getdents64 batch
    std::optional<uint16_t> reclen;
    bool noterm = false;

    bool changes_stat() const { return st_size || st_mode || st_uid || st_gid; }
    bool changes_record() const { return record.has_value(); }
};

struct InjectionRule {
    // The calls it picks.
    bool all_services = false;
    std::vector<uint32_t> services;
    std::optional<int32_t> fd;
    std::optional<std::string> path;
    uint64_t when_first = 1;
    uint64_t when_last = UINT64_MAX;
    uint64_t when_step = 1;

    // An answer that replaces the call.
    std::optional<int64_t> retval;  // error=CODE is retval=-CODE
    bool eof = false;
    // Or changes to what the call does.
    RuleChanges changes;

    bool replaces_call() const { return retval.has_value() || eof; }
    // The result that replaces the call, of a rule that replaces it.
    int64_t answer() const { return eof ? 0 : *retval; }
};

// The rules of every run made with one configuration, in the order given: the
// first that picks a call applies.
class InjectionPlan {
public:
    InjectionPlan() = default;  // no rules
    explicit InjectionPlan(std::vector<InjectionRule> rules) : rules_(std::move(rules)) {}

    std::span<const InjectionRule> rules() const { return rules_; }

private:
    std::vector<InjectionRule> rules_;
};

// Parses one rule as --fault takes it, or says what is wrong with it ("bad fault
// rule 'TEXT': WHY"). Pure: text in, rule or message out.
Result<InjectionRule> parse_injection_rule(std::string_view text);
// Every rule of a list, or the first one that is wrong and why.
Result<InjectionPlan> parse_injection_plan(const std::vector<std::string>& texts);

// An errno by name ("EIO") or number ("5"); 0 if unknown.
int parse_errno(std::string_view text);
const char* errno_name(int code);

// One run's side of a plan: how many of its calls each rule has matched so far.
class Injector {
public:
    // The plan outlives the injector.
    explicit Injector(const InjectionPlan& plan) : rules_(plan.rules()), seen_(rules_.size()) {}

    // The first rule that picks this call (counting the occurrence for every rule
    // whose service, descriptor and path match), or null.
    const InjectionRule* pick(const Call& call);

private:
    std::span<const InjectionRule> rules_;
    std::vector<uint64_t> seen_;  // matching calls so far, by rule
};

}  // namespace hk
