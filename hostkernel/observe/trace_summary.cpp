/*
 * Adds up calls, errors and time per service number, and formats the sums as a table on request.
 * Adding only touches the call's row; sorting, totals and names wait for table(), which works on a
 * copy and so can be called at any point of a run.
 */
#include "observe/trace_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "abi/service_table.h"

namespace hk {
namespace {

// The column widths here and in RULE match the format in table_line; change them together.
constexpr const char* HEADER = "% time     seconds  usecs/call     calls    errors service\n";
constexpr const char* RULE = "------ ----------- ----------- --------- --------- ----------------\n";

std::string service_name(uint32_t nr) {
    const ServiceRow* row = find_service(nr);
    return row ? std::string(row->name) : "unknown_" + std::to_string(nr);
}

// One line of the table; errors 0 leave their column blank, as a clean run reads best.
std::string table_line(int64_t ns, int64_t total_ns, uint64_t calls, uint64_t errors, const std::string& name) {
    // With no time at all the share is 0 instead of a division by zero. For example, 3000000 ns of
    // 12000000 over 4 calls print as 25.00, 0.003000 and 750.000.
    double share = total_ns ? 100.0 * static_cast<double>(ns) / static_cast<double>(total_ns) : 0;
    double average_us = calls ? static_cast<double>(ns) / 1000.0 / static_cast<double>(calls) : 0;
    std::string error_column = errors ? std::to_string(errors) : "";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%6.2f %11.6f %11.3f %9" PRIu64 " %9s %s\n", share, static_cast<double>(ns) / 1e9,
                  average_us, calls, error_column.c_str(), name.c_str());
    return buf;
}

}  // namespace

void TraceSummary::add(const Call& call, int64_t duration_ns) {
    // A service's first call creates its row, zeroed.
    Row& row = rows_[call.nr];
    row.calls++;
    if (is_error(call.result)) row.errors++;
    row.ns += duration_ns;
}

std::string TraceSummary::table() const {
    std::vector<std::pair<uint32_t, Row>> sorted(rows_.begin(), rows_.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        // Equal times go by more calls; rows equal in both keep the map's order, by number.
        return a.second.ns != b.second.ns ? a.second.ns > b.second.ns : a.second.calls > b.second.calls;
    });
    Row total;
    for (const auto& [nr, row] : sorted) {
        total.calls += row.calls;
        total.errors += row.errors;
        total.ns += row.ns;
    }
    std::string s = std::string(HEADER) + RULE;
    for (const auto& [nr, row] : sorted) s += table_line(row.ns, total.ns, row.calls, row.errors, service_name(nr));
    return s + RULE + table_line(total.ns, total.ns, total.calls, total.errors, "total");
}

}  // namespace hk
