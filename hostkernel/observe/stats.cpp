// The --stats summary of a run, for people and (--stats-json) for programs.
#include <cstdio>
#include <map>
#include <string>

#include "abi/service_table.h"
#include "observe/json_values.h"
#include "run_stats.h"

namespace hk {
namespace {

// Shared by text() and json(), so both show the same names and counts. The map sorts by name, not
// by service number.
std::map<std::string, uint64_t> calls_by_name(const RunStats& stats) {
    std::map<std::string, uint64_t> by_name;
    for (uint32_t nr = 0; nr < stats.by_number.size(); nr++) {
        // Services that were not called are left out; a called number without a row appears as
        // unknown_N.
        if (!stats.by_number[nr]) continue;
        const ServiceRow* row = find_service(nr);
        by_name[row ? std::string(row->name) : "unknown_" + std::to_string(nr)] = stats.by_number[nr];
    }
    if (stats.beyond_numbers) by_name["unknown_64_and_above"] = stats.beyond_numbers;
    return by_name;
}

// The confinement's line without its label and its end.
std::string confinement_words(std::string line) {
    constexpr std::string_view LABEL = "  confinement: ";
    // The label is removed only where the line starts with it; other text keeps its beginning.
    if (line.starts_with(LABEL)) line.erase(0, LABEL.size());
    while (line.ends_with('\n')) line.pop_back();
    return line;
}

}  // namespace

std::string RunStats::text() const {
    std::string s = "hostkernel: stats:\n";
    for (const auto& [name, count] : calls_by_name(*this)) s += "  " + name + " " + std::to_string(count) + "\n";
    s += "  descriptors opened " + std::to_string(opened) + ", closed " + std::to_string(closed) + "\n";
    // UINT64_MAX means that no stack pointer was recorded, so the line is left out.
    if (lowest_sp != UINT64_MAX) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  lowest stack pointer 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(lowest_sp), static_cast<unsigned long>(deepest_trap()));
        s += buf;
    }
    // Here 0 is the mark for no value. The distance is unsigned and expects an address at or below
    // the start: 0x6f00 under a start of 0x7000 gives 256 bytes.
    if (deepest_touch != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  deepest stack byte touched 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(deepest_touch), static_cast<unsigned long>(initial_sp - deepest_touch));
        s += buf;
    }
    // Three states: no value gives no line, while true and false each have their own.
    if (image_filter)
        s += *image_filter ? "  image process: its own seccomp filter holds\n"
                           : "  image process: without its own seccomp filter: a call into the host's vsyscall page "
                             "is made for it where the host emulates that page\n";
    // The confinement text is added unchanged and brings its own label and line end.
    return s + confinement;
}

// The same facts as text(), each present where text() has its line.
std::string RunStats::json() const {
    std::string s = "{";
    json_key(s, "calls");
    // The open brace keeps the first name free of a comma; the closing one makes the next key take
    // it, even if no calls were counted.
    s += '{';
    for (const auto& [name, count] : calls_by_name(*this)) json_unsigned_member(s, name, count);
    s += '}';
    json_unsigned_member(s, "descriptors_opened", opened);
    json_unsigned_member(s, "descriptors_closed", closed);
    if (lowest_sp != UINT64_MAX) {
        json_unsigned_member(s, "lowest_stack_pointer", lowest_sp);
        json_unsigned_member(s, "lowest_stack_pointer_below_start", deepest_trap());
    }
    if (deepest_touch != 0) {
        json_unsigned_member(s, "deepest_stack_byte", deepest_touch);
        json_unsigned_member(s, "deepest_stack_byte_below_start", initial_sp - deepest_touch);
    }
    if (image_filter) {
        // No helper writes booleans, so the key is written first and the bare word after it.
        json_key(s, "image_process_own_filter");
        s += *image_filter ? "true" : "false";
    }
    // A program gets the words alone, without the label and line end meant for people.
    if (!confinement.empty()) json_string_member(s, "confinement", confinement_words(confinement));
    return s + "}";
}

}  // namespace hk
