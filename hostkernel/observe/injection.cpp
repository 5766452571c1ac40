#include "observe/injection.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <span>

#include "abi/call.h"
#include "abi/service_table.h"

namespace hk {
namespace {

constexpr int NAMED_ERRNO_MAX = 133;  // the highest errno that has a name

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
        base = 8;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
    out = static_cast<int64_t>(negative ? 0 - v : v);
    return true;
}

bool parse_uint(std::string_view s, uint64_t& out) {
    int64_t v = 0;
    if (s.empty() || s[0] == '-' || !parse_int(s, v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

bool parse_when(std::string_view s, FaultRule& r) {
    uint64_t a = 0, b = 0;
    if (size_t dots = s.find(".."); dots != std::string_view::npos) {
        if (!parse_uint(s.substr(0, dots), a) || !parse_uint(s.substr(dots + 2), b) || a == 0 || b < a) return false;
        r.when_first = a;
        r.when_last = b;
        return true;
    }
    if (size_t plus = s.find('+'); plus != std::string_view::npos) {
        if (!parse_uint(s.substr(0, plus), a) || a == 0) return false;
        r.when_first = a;
        std::string_view step = s.substr(plus + 1);
        if (step.empty()) return true;
        if (!parse_uint(step, b) || b == 0) return false;
        r.when_step = b;
        return true;
    }
    if (!parse_uint(s, a) || a == 0) return false;
    r.when_first = r.when_last = a;
    return true;
}

bool set_field(std::string_view key, std::string_view value, FaultRule& r, std::string& error) {
    int64_t v = 0;
    uint64_t u = 0;
    auto bad = [&](const char* what) {
        error = std::string(what) + " in '" + std::string(key) + "=" + std::string(value) + "'";
        return false;
    };
    if (key == "fd") {
        if (!parse_int(value, v) || v < INT32_MIN || v > INT32_MAX) return bad("bad descriptor");
        r.fd = static_cast<int32_t>(v);
    } else if (key == "path") {
        if (value.empty()) return bad("empty path");
        r.path = std::string(value);
    } else if (key == "when") {
        if (!parse_when(value, r)) return bad("bad occurrence (N, N+, N+S or N..M, counting from 1)");
    } else if (key == "error") {
        int code = parse_errno(value);
        if (code <= 0) return bad("unknown error");
        r.retval = -code;
    } else if (key == "retval") {
        if (!parse_int(value, v)) return bad("bad value");
        r.retval = v;
    } else if (key == "max") {
        if (!parse_uint(value, u)) return bad("bad byte count");
        r.max = u;
    } else if (key == "size") {
        if (!parse_int(value, v)) return bad("bad size");
        r.st_size = v;
    } else if (key == "mode" || key == "uid" || key == "gid") {
        if (!parse_uint(value, u) || u > UINT32_MAX) return bad("bad 32-bit value");
        (key == "mode" ? r.st_mode : key == "uid" ? r.st_uid : r.st_gid) = static_cast<uint32_t>(u);
    } else if (key == "record") {
        if (!parse_uint(value, u) || u == 0 || u > UINT32_MAX) return bad("bad record number (from 1)");
        r.record = static_cast<uint32_t>(u);
    } else if (key == "reclen") {
        if (!parse_uint(value, u) || u > UINT16_MAX) return bad("bad record length (0 to 65535)");
        r.reclen = static_cast<uint16_t>(u);
    } else {
        error = "unknown field '" + std::string(key) + "'";
        return false;
    }
    return true;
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
bool applies(const FaultRule& r, bool used, std::span<const Arg> kinds, const char* what, std::string& error) {
    if (!used) return true;
    if (r.all_services) {
        error = std::string(what) + " needs named services";
        return false;
    }
    for (uint32_t nr : r.services) {
        const ServiceRow* row = find_service(nr);
        if (takes_any(*row, kinds)) continue;
        error = std::string(what) + " does not apply to " + std::string(row->name);
        return false;
    }
    return true;
}

bool check_actions(const FaultRule& r, std::string& error) {
    int replacing = r.retval.has_value() + r.eof;
    bool changes = r.max || r.changes_stat() || r.changes_record() || r.reclen || r.noterm;
    if (replacing == 0 && !changes) {
        error = "no action (error=, retval=, max=, eof, size=, mode=, uid=, gid=, record=)";
        return false;
    }
    if (replacing > 1 || (replacing && changes)) {
        error = "an answer (error=, retval=, eof) cannot be combined with other actions";
        return false;
    }
    if (!applies(r, r.max.has_value(), TRANSFERS, "max=", error) || !applies(r, r.eof, GIVES_BYTES, "eof", error) ||
        !applies(r, r.changes_stat(), STAT_RECORD, "size=, mode=, uid= and gid=", error) ||
        !applies(r, r.changes_record(), RECORD_BATCH, "record=", error))
        return false;
    if (r.changes_record() != (r.reclen.has_value() || r.noterm) || (r.reclen && r.noterm)) {
        error = "record=K goes with exactly one of reclen=V or noterm";
        return false;
    }
    return true;
}

}  // namespace

int parse_errno(std::string_view text) {
    int64_t v = 0;
    if (parse_int(text, v)) return v > 0 && v <= MAX_ERRNO ? static_cast<int>(v) : 0;
    for (int code = 1; code <= NAMED_ERRNO_MAX; code++) {
        const char* name = strerrorname_np(code);
        if (name && text == name) return code;
    }
    return 0;
}

const char* errno_name(int code) {
    const char* name = code > 0 ? strerrorname_np(code) : nullptr;
    return name ? name : "E?";
}

bool parse_fault_rule(std::string_view text, FaultRule& rule, std::string& error) {
    rule = FaultRule{};
    auto fields = split(text, ':');
    if (fields[0].empty()) {
        error = "no service named";
        return false;
    }
    for (auto name : split(fields[0], ',')) {
        if (name == "all") {
            rule.all_services = true;
            continue;
        }
        const ServiceRow* row = find_service(name);
        if (!row) {
            error = "unknown service '" + std::string(name) + "'";
            return false;
        }
        rule.services.push_back(row->nr);
    }
    for (size_t i = 1; i < fields.size(); i++) {
        auto f = fields[i];
        if (f == "eof") {
            rule.eof = true;
            continue;
        }
        if (f == "noterm") {
            rule.noterm = true;
            continue;
        }
        size_t eq = f.find('=');
        if (eq == std::string_view::npos) {
            error = "'" + std::string(f) + "' is not KEY=VALUE, eof or noterm";
            return false;
        }
        if (!set_field(f.substr(0, eq), f.substr(eq + 1), rule, error)) return false;
    }
    return check_actions(rule, error);
}

bool parse_fault_rules(const std::vector<std::string>& texts, std::vector<FaultRule>& rules, std::string& error) {
    rules.clear();
    for (const auto& text : texts) {
        FaultRule rule;
        if (!parse_fault_rule(text, rule, error)) {
            error = "bad fault rule '" + text + "': " + error;
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

bool FaultRule::amend(struct stat& st) const {
    if (st_mode) st.st_mode = *st_mode;
    if (st_uid) st.st_uid = *st_uid;
    if (st_gid) st.st_gid = *st_gid;
    if (st_size) st.st_size = *st_size;
    return changes_stat();
}

FaultRule* pick_rule(std::vector<FaultRule>& rules, const Call& call) {
    FaultRule* picked = nullptr;
    for (auto& r : rules) {
        bool service = r.all_services || std::find(r.services.begin(), r.services.end(), call.nr) != r.services.end();
        if (!service) continue;
        if (r.fd) {
            bool has_fd = call.row && (call.row->args[0] == Arg::Fd || call.row->args[0] == Arg::DirFd);
            if (!has_fd || call.int_arg(0) != *r.fd) continue;
        }
        if (r.path && (!call.path || *call.path != *r.path)) continue;
        r.seen++;
        bool when = r.seen >= r.when_first && r.seen <= r.when_last && (r.seen - r.when_first) % r.when_step == 0;
        if (when && !picked) picked = &r;
    }
    return picked;
}

}  // namespace hk
