/*
 * Parses fault rules from text, picks the rule for each call and applies its changes to the call's
 * data. A text is split at colons: the services come first, then the fields in any order, and the
 * combination is checked once all are read. The first error ends the parse and travels up as a
 * Result. Injector::pick counts matching calls rule by rule and gives the first rule that is due.
 * The InjectedChanges methods then work on a count, a stat record or a listing record, and rely on
 * the checks made at parse time.
 */
#include "observe/injection.h"


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "abi/call.h"
#include "abi/service_table.h"
#include "kernel/dir_entry.h"

namespace hk {
namespace {

// The bound of parse_errno's search by name; a higher code can still be given as a number.
constexpr int NAMED_ERRNO_MAX = 133;  // the highest errno that has a name

// Always gives at least one part, so parse_rule may take fields[0] even of an empty text. Empty
// parts are kept: 'a,,b' gives three. The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    for (;;) {
        size_t j = s.find(sep, i);
        parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return parts;
        i = j + 1;
    }
}

// Decimal, 0x hex or 0-prefixed octal, with an optional sign.
bool parse_int(std::string_view s, int64_t& out) {
    bool negative = !s.empty() && s[0] == '-';
    if (negative || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        // A lone 0 stays decimal, as the prefix is taken off only when a digit can follow. In
        // octal 010 is 8, and 09 is refused at the 9.
        base = 8;
        s.remove_prefix(1);
    }
    // Read as an unsigned magnitude, which from_chars takes without a sign: a second one, as in
    // --5, fails. More than 64 bits fails too.
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be used: 12k stops at the k and is refused.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
    // Negation wraps modulo 2^64 and the cast brings it back: -100 becomes 2^64 - 100, then -100.
    // A magnitude above INT64_MAX keeps its bits, so 0xffffffffffffffff gives -1.
    out = static_cast<int64_t>(negative ? 0 - v : v);
    return true;
}

// The way through int64_t and back keeps all 64 bits, so the full unsigned range can be given. The
// minus is refused first, or -1 would come out as the largest value.
bool parse_uint(std::string_view s, uint64_t& out) {
    int64_t v = 0;
    if (s.empty() || s[0] == '-' || !parse_int(s, v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

// Sets all three bounds, so that a later when= replaces an earlier one whole.
bool parse_when(std::string_view s, InjectionRule& r) {
    // Counting starts at 1, so a first of 0 is refused in each form. 2..4 means calls 2 to 4, 3+
    // every call from the third, 3+2 calls 3, 5, 7 and so on, and 3 the third alone.
    uint64_t first = 0, last = UINT64_MAX, step = 1;
    if (size_t dots = s.find(".."); dots != std::string_view::npos) {
        if (!parse_uint(s.substr(0, dots), first) || !parse_uint(s.substr(dots + 2), last) || first == 0 ||
            last < first)
            return false;
    } else if (size_t plus = s.find('+'); plus != std::string_view::npos) {
        if (!parse_uint(s.substr(0, plus), first) || first == 0) return false;
        std::string_view given = s.substr(plus + 1);
        // A step of 0 must not get through: pick divides by it.
        if (!given.empty() && (!parse_uint(given, step) || step == 0)) return false;
    } else {
        if (!parse_uint(s, first) || first == 0) return false;
        last = first;
    }
    // Stored only now, so a text that fails leaves the rule's bounds as they were.
    r.when_first = first;
    r.when_last = last;
    r.when_step = step;
    return true;
}

// Stores one value after a range check. A key given twice keeps its last value, and whether the
// keys go together is left to check_actions.
Result<void> set_field(std::string_view key, std::string_view value, InjectionRule& r) {
    int64_t v = 0;
    uint64_t u = 0;
    RuleChanges& c = r.changes;
    auto bad = [&](const char* what) {
        return Error{std::string(what) + " in '" + std::string(key) + "=" + std::string(value) + "'"};
    };
    if (key == "fd") {
        // Negative numbers are allowed, so that a rule can match AT_FDCWD, -100 on Linux.
        if (!parse_int(value, v) || v < INT32_MIN || v > INT32_MAX) return bad("bad descriptor");
        r.fd = static_cast<int32_t>(v);
    } else if (key == "path") {
        if (value.empty()) return bad("empty path");
        r.path = std::string(value);
    } else if (key == "when") {
        if (!parse_when(value, r)) return bad("bad occurrence (N, N+, N+S or N..M, counting from 1)");
    } else if (key == "error") {
        // Stored negated, as a handler returns it: error=EIO sets retval to -5. As retval= writes
        // the same field, the later of the two holds.
        int code = parse_errno(value);
        if (code <= 0) return bad("unknown error");
        r.retval = -code;
    } else if (key == "retval") {
        if (!parse_int(value, v)) return bad("bad value");
        r.retval = v;
    } else if (key == "max") {
        if (!parse_uint(value, u)) return bad("bad byte count");
        c.max = u;
    } else if (key == "size") {
        if (!parse_int(value, v)) return bad("bad size");
        c.st_size = v;
    } else if (key == "mode" || key == "uid" || key == "gid") {
        // A leading 0 makes the value octal, as modes are written: mode=0100644 stores 33188.
        if (!parse_uint(value, u) || u > UINT32_MAX) return bad("bad 32-bit value");
        (key == "mode" ? c.st_mode : key == "uid" ? c.st_uid : c.st_gid) = static_cast<uint32_t>(u);
    } else if (key == "record") {
        if (!parse_uint(value, u) || u == 0 || u > UINT32_MAX) return bad("bad record number (from 1)");
        c.record = static_cast<uint32_t>(u);
    } else if (key == "reclen") {
        if (!parse_uint(value, u) || u > UINT16_MAX) return bad("bad record length (0 to 65535)");
        c.reclen = static_cast<uint16_t>(u);
    } else {
        return Error{"unknown field '" + std::string(key) + "'"};
    }
    return {};
}

// The argument kinds that make a service take an action: a transfer for max=, data
// or records given to the image for eof, a stat record for its fields, a batch of
// directory records for record=.
constexpr Arg TRANSFERS[] = {Arg::InData, Arg::OutData, Arg::OutRecords};
constexpr Arg GIVES_BYTES[] = {Arg::OutData, Arg::OutRecords};
constexpr Arg STAT_RECORD[] = {Arg::OutStat};
constexpr Arg RECORD_BATCH[] = {Arg::OutRecords};

bool takes_any(const ServiceRow& row, std::span<const Arg> kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&row](Arg kind) { return takes(row, kind); });
}

// An action used by the rule must apply to every service it names.
Result<void> applies(const InjectionRule& r, bool used, std::span<const Arg> kinds, const char* what) {
    if (!used) return {};
    // Some services would not take the action, so with 'all' only error= and retval= are left.
    if (r.all_services) return Error{std::string(what) + " needs named services"};
    for (uint32_t nr : r.services) {
        // Not checked for null: the numbers in r.services come from rows that set_services found.
        const ServiceRow* row = find_service(nr);
        if (!takes_any(*row, kinds)) return Error{std::string(what) + " does not apply to " + std::string(row->name)};
    }
    return {};
}

// Looks at the finished rule, so the order of its fields does not matter.
Result<void> check_actions(const InjectionRule& r) {
    const RuleChanges& c = r.changes;
    // Two only when a return value and eof are both given: error= and retval= share one field and
    // count once.
    int replacing = r.retval.has_value() + r.eof;
    // reclen and noterm count even without record=, so such a rule gets the more exact message at
    // the end and not 'no action'.
    bool changes = c.max || c.changes_stat() || c.changes_record() || c.reclen || c.noterm;
    if (replacing == 0 && !changes) return Error{"no action (error=, retval=, max=, eof, size=, mode=, uid=, gid=, record=)"};
    if (replacing > 1 || (replacing && changes))
        return Error{"an answer (error=, retval=, eof) cannot be combined with other actions"};
    // All four checks run before the loop starts; their order decides which error is told when
    // several fail.
    for (Result<void> applied : {applies(r, c.max.has_value(), TRANSFERS, "max="), applies(r, r.eof, GIVES_BYTES, "eof"),
                                 applies(r, c.changes_stat(), STAT_RECORD, "size=, mode=, uid= and gid="),
                                 applies(r, c.changes_record(), RECORD_BATCH, "record=")})
        if (!applied) return applied;
    // Refuses record= alone, reclen= or noterm without record=, and both together.
    // amend_listing_record depends on this: it takes a missing reclen to mean noterm.
    if (c.changes_record() != (c.reclen.has_value() || c.noterm) || (c.reclen && c.noterm))
        return Error{"record=K goes with exactly one of reclen=V or noterm"};
    return {};
}

// The services a rule names before its first colon.
Result<void> set_services(std::string_view names, InjectionRule& rule) {
    if (names.empty()) return Error{"no service named"};
    for (auto name : split(names, ',')) {
        if (name == "all") {
            // Names beside 'all' are still looked up, so a wrong one is an error, but pick then
            // matches every service.
            rule.all_services = true;
            continue;
        }
        const ServiceRow* row = find_service(name);
        if (!row) return Error{"unknown service '" + std::string(name) + "'"};
        rule.services.push_back(row->nr);
    }
    return {};
}

// One field after the services: eof, noterm or KEY=VALUE.
Result<void> set_action(std::string_view f, InjectionRule& rule) {
    if (f == "eof") {
        rule.eof = true;
        return {};
    }
    if (f == "noterm") {
        rule.changes.noterm = true;
        return {};
    }
    // Cut at the first equals sign, so a value may hold more of them: path=a=b sets the path a=b.
    size_t eq = f.find('=');
    if (eq == std::string_view::npos) return Error{"'" + std::string(f) + "' is not KEY=VALUE, eof or noterm"};
    return set_field(f.substr(0, eq), f.substr(eq + 1), rule);
}

// The rule, or what is wrong with it, bare.
Result<InjectionRule> parse_rule(std::string_view text) {
    InjectionRule rule;
    auto fields = split(text, ':');
    if (Result<void> named = set_services(fields[0], rule); !named) return Error{named.error()};
    // Fields are applied from left to right, which makes the last of a repeated key win.
    for (size_t i = 1; i < fields.size(); i++)
        if (Result<void> set = set_action(fields[i], rule); !set) return Error{set.error()};
    if (Result<void> checked = check_actions(rule); !checked) return Error{checked.error()};
    return rule;
}

}  // namespace

// Tries a number first, from 1 to MAX_ERRNO, and then compares the text with the C library's name
// of each code. The case must match: EIO is found, eio gives 0.
int parse_errno(std::string_view text) {
    int64_t v = 0;
    if (parse_int(text, v)) return v > 0 && v <= MAX_ERRNO ? static_cast<int>(v) : 0;
    for (int code = 1; code <= NAMED_ERRNO_MAX; code++) {
        const char* name = strerrorname_np(code);
        if (name && text == name) return code;
    }
    return 0;
}

// Never null, so the result can go straight into a message: a code without a name gives E?.
const char* errno_name(int code) {
    const char* name = code > 0 ? strerrorname_np(code) : nullptr;
    return name ? name : "E?";
}

// Puts the rule's own text before the bare reason, so the user can tell which of several rules is
// wrong.
Result<InjectionRule> parse_injection_rule(std::string_view text) {
    Result<InjectionRule> rule = parse_rule(text);
    if (!rule) return Error{"bad fault rule '" + std::string(text) + "': " + rule.error()};
    return rule;
}

// One bad rule gives no plan at all. The order of the texts is kept, since pick prefers the
// earlier rule.
Result<InjectionPlan> parse_injection_plan(const std::vector<std::string>& texts) {
    std::vector<InjectionRule> rules;
    for (const auto& text : texts) {
        Result<InjectionRule> rule = parse_injection_rule(text);
        if (!rule) return Error{rule.error()};
        rules.push_back(std::move(*rule));
    }
    return InjectionPlan(std::move(rules));
}

// Goes through all the rules even after one is picked, because each must count this call. With
// when=1 and when=2 on the same service, the first rule takes call 1 and the second takes call 2.
// The result points into rules_.
const InjectionRule* Injector::pick(const Call& call) {
    const InjectionRule* picked = nullptr;
    for (size_t i = 0; i < rules_.size(); i++) {
        const InjectionRule& r = rules_[i];
        bool service = r.all_services || std::find(r.services.begin(), r.services.end(), call.nr) != r.services.end();
        if (!service) continue;
        if (r.fd) {
            // The first argument is compared only where the row says it is a descriptor; a call
            // without a row never matches an fd= rule.
            bool has_fd = call.row && (call.row->args[0] == Arg::Fd || call.row->args[0] == Arg::DirFd);
            if (!has_fd || call.int_arg(0) != *r.fd) continue;
        }
        if (r.path && (!call.path || *call.path != *r.path)) continue;
        // Counted after the service, fd and path tests and before the when test: when= numbers the
        // calls that match this rule, not all calls.
        uint64_t seen = ++seen_[i];
        // The lower bound is tested first, so the unsigned subtraction cannot wrap. For 3+2, call
        // 4 leaves 1 and is passed over, call 5 leaves 0 and is due.
        bool when = seen >= r.when_first && seen <= r.when_last && (seen - r.when_first) % r.when_step == 0;
        if (when && !picked) picked = &r;
    }
    return picked;
}

uint64_t InjectedChanges::limit(uint64_t count) const {
    // Lowers a count and never raises it: max=4 turns 10 into 4 and leaves 3 alone; max=0 gives 0.
    return changes_ && changes_->max && *changes_->max < count ? *changes_->max : count;
}

bool InjectedChanges::amend_stat(struct stat& st) const {
    if (!changes_) return false;
    if (changes_->st_mode) st.st_mode = *changes_->st_mode;
    if (changes_->st_uid) st.st_uid = *changes_->st_uid;
    if (changes_->st_gid) st.st_gid = *changes_->st_gid;
    if (changes_->st_size) st.st_size = *changes_->st_size;
    // True when the rule sets a field, even to the value it already had.
    return changes_->changes_stat();
}

bool InjectedChanges::amend_listing_record(size_t index, std::span<uint8_t> record) const {
    // An empty record compares unequal to every index, so a rule without record= stops here too.
    if (!changes_ || changes_->record != index) return false;
    if (changes_->reclen) {
        // Copied as bytes, since the span promises no alignment for a 16-bit store. Only the
        // stored length changes, not the size of the record.
        std::memcpy(&record[DIRENT_RECLEN_AT], &*changes_->reclen, sizeof *changes_->reclen);
    } else {
        // Fills up to the record's end, so the terminator and any padding after it are overwritten
        // as well.
        std::memset(&record[DIRENT_NAME_AT], 'X', record.size() - DIRENT_NAME_AT);
    }
    return true;
}

}  // namespace hk
