// The fault-rule parser on any text: a rule it takes has every field within its
// range and one kind of action; one it refuses says why; a list of one rule says
// the same as the rule alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "abi/service_table.h"
#include "observe/injection.h"

namespace {

bool within_ranges(const hk::InjectionRule& r) {
    const hk::RuleChanges& c = r.changes;
    bool when = r.when_first >= 1 && r.when_last >= r.when_first && r.when_step >= 1;
    bool services = r.all_services || !r.services.empty();
    for (uint32_t nr : r.services) services = services && hk::find_service(nr) != nullptr;
    bool changes = c.max || c.changes_stat() || c.changes_record() || c.reclen || c.noterm;
    bool one_kind = r.retval.has_value() + r.eof + changes == 1;
    bool record = c.changes_record() ? *c.record >= 1 && c.reclen.has_value() != c.noterm : !c.reclen && !c.noterm;
    return when && services && one_kind && record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const hk::Result<hk::InjectionRule> rule = hk::parse_injection_rule(text);
    if (rule ? !within_ranges(*rule) : rule.error().empty()) std::abort();

    const hk::Result<hk::InjectionPlan> plan = hk::parse_injection_plan({text});
    if (plan.ok() != rule.ok() || (plan && plan->rules().size() != 1u)) std::abort();
    if (!rule && plan.error() != rule.error()) std::abort();
    return 0;
}
