// The fault-rule parser on any text: a rule it takes has every field within its
// range and one kind of action; one it refuses says why; a list of one rule says
// the same as the rule alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "abi/service_table.h"
#include "observe/faults.h"

namespace {

bool within_ranges(const hk::FaultRule& r) {
    bool when = r.when_first >= 1 && r.when_last >= r.when_first && r.when_step >= 1;
    bool services = r.all_services || !r.services.empty();
    for (uint32_t nr : r.services) services = services && hk::find_service(nr) != nullptr;
    bool changes = r.max || r.changes_stat() || r.changes_record() || r.reclen || r.noterm;
    bool one_kind = r.retval.has_value() + r.eof + changes == 1;
    bool record = r.changes_record() ? *r.record >= 1 && r.reclen.has_value() != r.noterm : !r.reclen && !r.noterm;
    return when && services && one_kind && record && r.seen == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    hk::FaultRule rule;
    std::string error;
    const bool taken = hk::parse_fault_rule(text, rule, error);
    if (taken ? !within_ranges(rule) : error.empty()) std::abort();

    std::vector<hk::FaultRule> rules;
    std::string list_error;
    const bool list_taken = hk::parse_fault_rules({text}, rules, list_error);
    if (list_taken != taken || rules.size() != (taken ? 1u : 0u)) std::abort();
    if (!taken && list_error != "bad fault rule '" + text + "': " + error) std::abort();
    return 0;
}
