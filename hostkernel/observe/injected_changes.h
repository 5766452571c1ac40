// What an injection rule changes in its call, as the call's handler sees it: a
// count to limit, a stat record or a listing record to amend before the handler's
// one write into the image. A call that no rule changes has an empty one, which
// changes nothing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace hk {

struct RuleChanges;

class InjectedChanges {
public:
    InjectedChanges() = default;
    // The changes outlive this view.
    explicit InjectedChanges(const RuleChanges& changes) : changes_(&changes) {}

    // At most max= bytes of a transfer of count.
    uint64_t limit(uint64_t count) const;
    // Sets the fields of the stat record that the rule sets; true if it sets any.
    bool amend_stat(struct stat& st) const;
    // record=K: the index-th record of a getdents64 batch (from 1), the whole of it
    // as laid out, gets its stored length, or its name without a terminator (the
    // whole name field filled); true if it was changed.
    bool amend_listing_record(size_t index, std::span<uint8_t> record) const;

private:
    const RuleChanges* changes_ = nullptr;
};

}  // namespace hk
