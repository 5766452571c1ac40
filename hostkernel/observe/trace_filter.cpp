/*
 * Turns filter expressions into the service and status sets of a TraceFilter, and tests calls
 * against them. An expression is cut at its first "=", its SET is walked item by item, and a
 * callback gathers service numbers or status bits. The filter changes only after the whole SET has
 * been read, so a bad expression leaves it as it was. The lookup is a binary search and relies on
 * the order that the parsing gives the services.
 */
#include "observe/trace_filter.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "abi/service_table.h"

namespace hk {
namespace {

// The services of a class: %file, those that take a path; %desc, those that take a descriptor.
bool in_class(const ServiceRow& row, std::string_view name) {
    if (name == "%file") return takes(row, Arg::Path);
    // Every name but %file lands here; the caller passes only the two classes.
    return takes(row, Arg::Fd) || takes(row, Arg::DirFd);
}

// Adds the services that one item of a trace= set names, or says why it names none.
Result<void> add_services(std::vector<uint32_t>& out, std::string_view item) {
    if (item == "all" || item == "%file" || item == "%desc") {
        for (const ServiceRow& row : service_table())
            if (item == "all" || in_class(row, item)) out.push_back(row.nr);
        return {};
    }
    // Adds nothing, so "trace=none" leaves an empty set that hides every service, and
    // "trace=!none" hides none.
    if (item == "none") return {};
    if (const ServiceRow* row = find_service(item)) {
        out.push_back(row->nr);
        return {};
    }
    uint32_t nr = 0;
    // The whole item must be digits that fit 32 bits: "12x" stops at the x and is refused. The
    // number needs no row in the service table.
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), nr);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
        return Error{"unknown service '" + std::string(item) + "'"};
    out.push_back(nr);
    return {};
}

Result<void> add_status(uint8_t& out, std::string_view item) {
    static constexpr struct {
        const char* name;
        uint8_t bit;
    } STATUSES[] = {{"successful", STATUS_SUCCESSFUL}, {"failed", STATUS_FAILED}, {"injected", STATUS_INJECTED}};
    for (const auto& status : STATUSES) {
        if (item == status.name) {
            out |= status.bit;
            return {};
        }
    }
    return Error{"unknown status '" + std::string(item) + "' (failed, successful or injected)"};
}

// The items of a SET, without its "!", one at a time.
template <typename Add>
Result<void> each_item(std::string_view set, Add add) {
    // A lone "!" ends here too, as the caller has already dropped it.
    if (set.empty()) return Error{"an empty set"};
    while (true) {
        std::string_view item = set.substr(0, set.find(','));
        if (item.empty()) return Error{"an empty item"};
        if (Result<void> added = add(item); !added) return added;
        // The last item is all that remains. Before that, "read,write" gives "read", and removing
        // 5 characters leaves "write"; a trailing comma leaves an empty item, an error.
        if (item.size() == set.size()) return {};
        set.remove_prefix(item.size() + 1);
    }
}

Result<void> apply_services(TraceFilter& filter, std::string_view set) {
    bool negated = set.starts_with('!');
    std::vector<uint32_t> services;
    // As an offset, negated is 0 or 1, which skips just the "!".
    if (Result<void> read =
            each_item(set.substr(negated), [&](std::string_view item) { return add_services(services, item); });
        !read)
        return read;
    // Overlapping items such as "all,%file" add a number twice.
    std::sort(services.begin(), services.end());
    services.erase(std::unique(services.begin(), services.end()), services.end());
    filter.services = std::move(services);
    filter.except = negated;
    return {};
}

Result<void> apply_statuses(TraceFilter& filter, std::string_view set) {
    bool negated = set.starts_with('!');
    uint8_t statuses = 0;
    if (Result<void> read =
            each_item(set.substr(negated), [&](std::string_view item) { return add_status(statuses, item); });
        !read)
        return read;
    filter.statuses = statuses;
    filter.statuses_except = negated;
    return {};
}

uint8_t statuses_of(const Call& call) {
    uint8_t result = is_error(call.result) ? STATUS_FAILED : STATUS_SUCCESSFUL;
    return call.injected ? result | STATUS_INJECTED : result;
}

}  // namespace

bool TraceFilter::shows(const Call& call) const {
    // With status=failed, a failed injected call has bits 2|4, matches 2 and passes; with
    // status=!injected the match on 4 hides it. The default, 0 with statuses_except, matches
    // nothing and so hides nothing.
    if (((statuses & statuses_of(call)) != 0) == statuses_except) return false;
    return shows_service(call.nr);
}

bool TraceFilter::shows_service(uint32_t nr) const {
    return std::binary_search(services.begin(), services.end(), nr) != except;
}

Result<void> apply_trace_filter(TraceFilter& filter, std::string_view expression) {
    std::string_view qualifier = "trace";
    std::string_view set = expression;
    if (size_t equals = expression.find('='); equals != std::string_view::npos) {
        qualifier = expression.substr(0, equals);
        set = expression.substr(equals + 1);
    }
    // Stands unless one of the two known qualifiers replaces it.
    Result<void> applied = Error{"unknown qualifier '" + std::string(qualifier) + "' (trace or status)"};
    if (qualifier == "trace") applied = apply_services(filter, set);
    if (qualifier == "status") applied = apply_statuses(filter, set);
    if (!applied) return Error{"bad trace filter '" + std::string(expression) + "': " + applied.error()};
    return {};
}

}  // namespace hk
