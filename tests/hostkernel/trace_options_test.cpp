// The trace's filter, its times, the summary table and the stats as JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "abi/service_table.h"
#include "harness.h"
#include "observe/trace.h"
#include "observe/trace_filter.h"

namespace {

// A session that makes every kind of result: successful calls, a failed chdir
// (/nope does not exist) and an injected failure (chdir to /etc).
const std::vector<std::string> SESSION = {"ls /\n", "cd /nope\n", "cd /etc\n", "uname\n", "shutdown\n"};
const std::string SESSION_LINES = "ls /\\ncd /nope\\ncd /etc\\nuname\\nshutdown\\n";
const std::string INJECTED = "chdir:path=/etc:error=EACCES";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Shown {
    std::string name;
    int64_t ret;
    bool injected;
};

std::vector<Shown> shown(const std::vector<hk::TraceRecord>& records) {
    std::vector<Shown> out;
    for (const auto& r : records) out.push_back({r.name, r.ret, r.injected});
    return out;
}

class TraceOptions : public ::testing::Test {
protected:
    void SetUp() override { work_.dir("root/etc"); }

    // The records that the session's trace shows under these filter expressions.
    std::vector<hk::TraceRecord> traced(const std::vector<std::string>& expressions) {
        hk::RunConfig config = test::config();
        config.injections = test::injections({INJECTED});
        for (const auto& e : expressions) {
            hk::Result<void> applied = hk::apply_trace_filter(config.trace_options.filter, e);
            EXPECT_TRUE(applied) << e << ": " << applied.error();
        }
        test::Run run = test::run_shell((work_.path() / "root").string(), SESSION, config);
        EXPECT_EQ(run.status(), 0) << run.output;
        return run.trace;
    }

    test::TempDir work_;
};

bool failed(const Shown& s) { return s.ret < 0 && s.ret >= -4095; }
bool named(const Shown& s, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return s.name == n; });
}

// Which calls each filter keeps, from the whole trace: the names and numbers of
// the interface (read 0, openat 2, uname 19), its paths and descriptors.
TEST_F(TraceOptions, TheFilterKeepsTheCallsItNamesAndNoOthers) {
    const std::vector<Shown> all = shown(traced({}));
    ASSERT_GT(all.size(), 20u);
    const std::pair<std::vector<std::string>, std::function<bool(const Shown&)>> cases[] = {
        {{"trace=openat,read"}, [](const Shown& s) { return named(s, {"openat", "read"}); }},
        {{"openat,read"}, [](const Shown& s) { return named(s, {"openat", "read"}); }},
        {{"trace=2,0"}, [](const Shown& s) { return named(s, {"openat", "read"}); }},
        {{"trace=!write"}, [](const Shown& s) { return s.name != "write"; }},
        {{"trace=!write,read,19"}, [](const Shown& s) { return !named(s, {"write", "read", "uname"}); }},
        {{"trace=%file"}, [](const Shown& s) { return named(s, {"openat", "newfstatat", "execve", "chdir", "mkdirat"}); }},
        {{"trace=%desc"},
         [](const Shown& s) {
             return named(s, {"read", "write", "openat", "close", "lseek", "newfstatat", "getdents64", "mmap",
                              "mkdirat"});
         }},
        {{"trace=all"}, [](const Shown&) { return true; }},
        {{"trace=none"}, [](const Shown&) { return false; }},
        {{"status=failed"}, failed},
        {{"status=successful"}, [](const Shown& s) { return !failed(s); }},
        {{"status=injected"}, [](const Shown& s) { return s.injected; }},
        {{"status=!failed"}, [](const Shown& s) { return !failed(s); }},
        {{"status=!injected"}, [](const Shown& s) { return !s.injected; }},
        {{"status=successful,injected"}, [](const Shown& s) { return !failed(s) || s.injected; }},
        {{"trace=chdir", "status=!injected"}, [](const Shown& s) { return s.name == "chdir" && !s.injected; }},
        {{"trace=read", "trace=uname"}, [](const Shown& s) { return s.name == "uname"; }},
    };
    for (const auto& [expressions, keeps] : cases) {
        std::vector<Shown> expected;
        std::copy_if(all.begin(), all.end(), std::back_inserter(expected), keeps);
        std::vector<Shown> got = shown(traced(expressions));
        std::string label = expressions[0] + (expressions.size() > 1 ? " " + expressions[1] : "");
        ASSERT_EQ(got.size(), expected.size()) << label;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, expected[i].name) << label << " #" << i;
            EXPECT_EQ(got[i].ret, expected[i].ret) << label << " #" << i;
        }
    }
    EXPECT_EQ(std::count_if(all.begin(), all.end(), failed), 2);  // the session fails as it means to
}

TEST(TraceFilter, RefusesWhatNamesNoServiceOrStatus) {
    const std::pair<const char*, const char*> cases[] = {
        {"trace=frob", "bad trace filter 'trace=frob': unknown service 'frob'"},
        {"frob", "bad trace filter 'frob': unknown service 'frob'"},
        {"trace=read,,write", "bad trace filter 'trace=read,,write': an empty item"},
        {"trace=", "bad trace filter 'trace=': an empty set"},
        {"trace=!", "bad trace filter 'trace=!': an empty set"},
        {"trace=-1", "bad trace filter 'trace=-1': unknown service '-1'"},
        {"trace=4294967296", "bad trace filter 'trace=4294967296': unknown service '4294967296'"},
        {"status=odd", "bad trace filter 'status=odd': unknown status 'odd' (failed, successful or injected)"},
        {"signal=all", "bad trace filter 'signal=all': unknown qualifier 'signal' (trace or status)"},
    };
    for (const auto& [expression, message] : cases) {
        hk::TraceFilter filter;
        hk::Result<void> applied = hk::apply_trace_filter(filter, expression);
        ASSERT_FALSE(applied) << expression;
        EXPECT_EQ(applied.error(), message);
        EXPECT_TRUE(filter.shows_all()) << expression << ": a refused expression changes nothing";
    }
}

struct Cli {
    int status;
    std::string err;
};

// Runs a bash command line in work, in which HK stands for hostkernel on the engine under test.
Cli shell(const std::string& line, const test::TempDir& work) {
    std::string script = std::string("HK=\"" HOSTKERNEL " --engine ") + test::engine_name() +
                         "\"; SH=" SHELL_IMAGE "; HOSTILE=" HOSTILE_IMAGE "; cd " + work.str() + " && " + line;
    std::string command = "bash -c '" + script + "' >/dev/null 2>" + work.str() + "/.err";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_file(work.path() / ".err")};
}

bool has_python() { return std::system("python3 -c 0 >/dev/null 2>&1") == 0; }

TEST_F(TraceOptions, TheCommandLineRefusesABadFilterAndTimesWithoutATrace) {
    const std::pair<std::string, std::string> cases[] = {
        {"$HK --trace - -e trace=frob $SH", "bad trace filter 'trace=frob': unknown service 'frob'"},
        {"$HK --trace - --trace-filter status=odd $SH",
         "bad trace filter 'status=odd': unknown status 'odd' (failed, successful or injected)"},
        {"$HK -t $SH", "--timestamps shapes the trace: it needs --trace or --trace-json"},
        {"$HK --call-times -r $SH", "--call-times shapes the trace: it needs --trace or --trace-json"},
        {"$HK --trace-failed $SH", "--trace-failed shapes the trace: it needs --trace or --trace-json"},
        {"$HK -e read --summary - $SH", "--trace-filter shapes the trace: it needs --trace or --trace-json"},
    };
    for (const auto& [line, message] : cases) {
        Cli r = shell(line + " </dev/null", work_);
        EXPECT_EQ(r.status, 125) << line;
        EXPECT_EQ(r.err, "hostkernel: " + message + "\nTry 'hostkernel --help'.\n") << line;
    }
}

TEST_F(TraceOptions, TheHelpNamesEveryOption) {
    ASSERT_EQ(shell("$HK --help >help.txt", work_).status, 0);
    std::string help = test::read_file(work_.path() / "help.txt");
    for (const char* option : {"  -e, --trace-filter EXPR\n", "  --trace-failed  ", "  -t, --timestamps  ",
                               "  -r, --relative-timestamps\n", "  -T, --call-times  ", "  --summary FILE  ",
                               "  --stats-json FILE  "})
        EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
}

// --trace-failed on the command line, and the summary counting every call whatever the filter.
TEST_F(TraceOptions, TraceFailedShowsTheFailedCallsOnly) {
    Cli r = shell("printf \"" + SESSION_LINES + "\" | $HK --root root --fault " + INJECTED +
                      " --trace t.txt --trace-failed $SH",
                  work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(work_.path() / "t.txt"),
              "chdir(\"/nope\") = -2 ENOENT\nchdir(\"/etc\") = -13 EACCES (INJECTED)\n");
}

// One text line's parts: the relative time and the duration in microseconds, and
// the line as it is without times. Its wall time is checked against the JSON's,
// which orders the lines: a time of day would not across midnight.
struct TimedLine {
    int64_t relative_us;
    int64_t duration_us;
    std::string bare;
};

std::optional<TimedLine> parse_timed(const std::string& line) {
    static const std::regex TIMED(R"(^\d\d:\d\d:\d\d\.\d{6} +(\d+)\.(\d{6}) (.*) <(\d+)\.(\d{6})>$)");
    std::smatch m;
    if (!std::regex_match(line, m, TIMED)) return std::nullopt;
    auto n = [&](int i) { return std::stoll(m[i].str()); };
    return TimedLine{n(1) * 1000000 + n(2), n(4) * 1000000 + n(5), m[3].str()};
}

// Checks the JSON trace with Python: every line an object whose time, relative and
// duration are numbers, times in order; prints each line's local wall time as the
// text trace shows it, HH:MM:SS.UUUUUU, from the JSON's "time".
const char* const JSON_TIMES = R"(
import decimal, json, sys, time
last = None
for line in open(sys.argv[1]):
    r = json.loads(line, parse_float=decimal.Decimal)
    t, rel, dur = r["time"], r["relative"], r["duration"]
    assert all(isinstance(v, decimal.Decimal) and v >= 0 for v in (t, rel, dur)), line
    assert last is None or t >= last, line
    last = t
    whole = int(t)
    print(time.strftime("%H:%M:%S", time.localtime(whole)) + ".%06d" % int((t - whole) * 1000000))
)";

// -t, -r and -T on the text trace and the JSON trace: the formats, the order, and
// the same calls as an untimed trace of the same session.
TEST_F(TraceOptions, TimesWrapEveryLineOfBothTraces) {
    if (!has_python()) GTEST_SKIP() << "python3 not found: the JSON trace's times are checked with it";
    work_.file("times.py", JSON_TIMES);
    std::string run = "printf \"" + SESSION_LINES + "\" | $HK --root root --fault " + INJECTED;
    ASSERT_EQ(shell(run + " --trace plain.txt $SH", work_).status, 0);
    // A zone of its own, read from its file before the confinement closes it.
    Cli r = shell("export TZ=Asia/Tokyo; " + run + " --trace t.txt --trace-json t.json -t -r --call-times $SH && "
                  "python3 times.py t.json >times.txt",
                  work_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> plain = lines_of(test::read_file(work_.path() / "plain.txt"));
    std::vector<std::string> timed = lines_of(test::read_file(work_.path() / "t.txt"));
    std::vector<std::string> json_walls = lines_of(test::read_file(work_.path() / "times.txt"));
    ASSERT_EQ(timed.size(), plain.size());
    ASSERT_EQ(json_walls.size(), plain.size());
    for (size_t i = 0; i < timed.size(); i++) {
        std::optional<TimedLine> line = parse_timed(timed[i]);
        ASSERT_TRUE(line) << timed[i];
        EXPECT_EQ(line->bare, plain[i]);
        EXPECT_EQ(timed[i].substr(0, 15), json_walls[i]) << "the text's wall time is the JSON's";
        if (i == 0) {
            EXPECT_EQ(line->relative_us, 0) << timed[i];
        }
    }
}

hk::Call call_of(const char* service, int64_t result) {
    hk::Call call;
    call.row = hk::find_service(std::string_view(service));
    call.nr = call.row->nr;
    call.result = result;
    return call;
}

// -r counts from the entry of the previous call shown, not from a call the filter
// hid: calls entered at 1 s (shown), 5 s (hidden) and 7.5 s (shown) show 0 and 6.5.
TEST(TraceTimes, RelativeTimesRunFromThePreviousCallShown) {
    hk::TraceOptions options;
    ASSERT_TRUE(hk::apply_trace_filter(options.filter, "trace=chdir"));
    options.times.relative = true;
    FILE* text = std::tmpfile();
    FILE* json = std::tmpfile();
    ASSERT_TRUE(text && json);
    hk::Tracer tracer(text, json, nullptr, options);
    const std::pair<const char*, int64_t> entries[] = {
        {"chdir", 1'000'000'000}, {"read", 5'000'000'000}, {"chdir", 7'500'000'000}};
    for (const auto& [service, entry_ns] : entries) {
        hk::CallTiming timing;
        timing.entry_ns = entry_ns;
        tracer.record(call_of(service, -ENOENT), timing);
    }
    auto lines = [](FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
        std::fclose(f);
        return lines_of(s);
    };
    std::vector<std::string> text_lines = lines(text);
    std::vector<std::string> json_lines = lines(json);
    ASSERT_EQ(text_lines.size(), 2u);
    ASSERT_EQ(json_lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(text_lines[0], std::regex(R"(^ *0\.000000 chdir\()"))) << text_lines[0];
    EXPECT_TRUE(std::regex_search(text_lines[1], std::regex(R"(^ *6\.500000 chdir\()"))) << text_lines[1];
    EXPECT_TRUE(json_lines[0].ends_with(",\"relative\":0.000000000}")) << json_lines[0];
    EXPECT_TRUE(json_lines[1].ends_with(",\"relative\":6.500000000}")) << json_lines[1];
}

// The wall clock is read only for lines that show it (-t); -r, -T and the summary
// run on the monotonic clock alone.
TEST(TraceTimes, TheWallClockIsReadOnlyForTimestamps) {
    struct Case {
        const char* label;
        hk::TraceTimes times;
        bool summary;
    };
    const Case cases[] = {
        {"-t", {.absolute = true}, false},
        {"-r", {.relative = true}, false},
        {"-T", {.durations = true}, false},
        {"--summary", {}, true},
    };
    FILE* text = std::tmpfile();
    ASSERT_TRUE(text);
    for (const Case& c : cases) {
        hk::TraceOptions options;
        options.times = c.times;
        hk::TraceSummary summary;
        hk::Tracer tracer(text, nullptr, nullptr, options, c.summary ? &summary : nullptr);
        hk::CallTiming timing = tracer.start_timing();
        EXPECT_GT(timing.entry_ns, 0) << c.label;
        EXPECT_EQ(timing.wall.tv_sec != 0, c.times.absolute) << c.label;
    }
    std::fclose(text);
}

// A call's record is kept only for a service that trace= shows; status= is only
// known once the call is answered, so it keeps every service's.
TEST(TraceFilter, RecordsAreKeptOnlyForTheServicesShown) {
    const uint32_t read = hk::find_service(std::string_view("read"))->nr;
    const uint32_t listing = hk::find_service(std::string_view("getdents64"))->nr;
    struct Case {
        const char* expression;  // null: no filter
        bool read_kept;
        bool listing_kept;
    };
    const Case cases[] = {
        {nullptr, true, true},
        {"trace=read", true, false},
        {"trace=!read", false, true},
        {"trace=none", false, false},
        {"status=failed", true, true},
    };
    std::vector<hk::TraceRecord> records;
    for (const Case& c : cases) {
        hk::TraceOptions options;
        if (c.expression) {
            ASSERT_TRUE(hk::apply_trace_filter(options.filter, c.expression)) << c.expression;
        }
        hk::Tracer tracer(nullptr, nullptr, &records, options);
        const char* label = c.expression ? c.expression : "no filter";
        EXPECT_EQ(tracer.record_room(read) != nullptr, c.read_kept) << label;
        EXPECT_EQ(tracer.record_room(listing) != nullptr, c.listing_kept) << label;
    }
    hk::Tracer untraced(nullptr, nullptr, nullptr);
    EXPECT_EQ(untraced.record_room(read), nullptr) << "nothing traced, nothing kept";
}

// Each row of the summary: calls and errors by service, from fixed columns.
struct SummaryRow {
    double seconds;
    uint64_t calls;
    uint64_t errors;
};

// The table: its header and rules exactly, every row's name at the header's
// "service" column, the rows by seconds, most first; the total line last.
std::map<std::string, SummaryRow> parse_summary(const std::string& text) {
    const std::string header = "% time     seconds  usecs/call     calls    errors service";
    const std::string rule = "------ ----------- ----------- --------- --------- ----------------";
    std::vector<std::string> lines = lines_of(text);
    std::map<std::string, SummaryRow> rows;
    EXPECT_GE(lines.size(), 4u) << text;
    if (lines.size() < 4) return rows;
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines[lines.size() - 2], rule);
    static const std::regex ROW(R"(^ *\d+\.\d\d +(\d+\.\d{6}) +\d+\.\d{3} +(\d+) +(\d*) (\S+)$)");
    double previous = 1e9;
    for (size_t i = 2; i < lines.size(); i++) {
        if (i == lines.size() - 2) continue;
        std::smatch m;
        if (!std::regex_match(lines[i], m, ROW)) {
            ADD_FAILURE() << "not a row: " << lines[i];
            continue;
        }
        EXPECT_EQ(lines[i].find(m[4].str()), header.find("service")) << lines[i];
        double seconds = std::stod(m[1].str());
        if (i < lines.size() - 1) {
            EXPECT_LE(seconds, previous) << lines[i];
        }
        previous = seconds;
        rows[m[4].str()] = {seconds, std::stoull(m[2].str()), m[3].str().empty() ? 0 : std::stoull(m[3].str())};
    }
    return rows;
}

// The summary's counts are the trace's, whatever the filter shows; to a file or stderr.
TEST_F(TraceOptions, TheSummaryCountsEveryCallAndItsErrors) {
    std::string run = "printf \"" + SESSION_LINES + "\" | $HK --root root --fault " + INJECTED;
    Cli r = shell(run + " --trace t.txt --summary s.txt $SH && " + run + " --trace u.txt -e uname --summary - $SH",
                  work_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, SummaryRow> expected;
    static const std::regex CALL(R"(^(\w+)\(.*\) = (-?\d+).*$)");
    for (const std::string& line : lines_of(test::read_file(work_.path() / "t.txt"))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, CALL)) << line;
        int64_t ret = std::stoll(m[2].str());
        for (const std::string& name : {m[1].str(), std::string("total")}) {
            expected[name].calls++;
            expected[name].errors += ret < 0 && ret >= -4095;
        }
    }
    EXPECT_EQ(expected["total"].errors, 2u);
    for (const std::string& table : {test::read_file(work_.path() / "s.txt"), r.err}) {
        std::map<std::string, SummaryRow> rows = parse_summary(table);
        ASSERT_EQ(rows.size(), expected.size()) << table;
        for (const auto& [name, row] : expected) {
            EXPECT_EQ(rows[name].calls, row.calls) << name << "\n" << table;
            EXPECT_EQ(rows[name].errors, row.errors) << name << "\n" << table;
        }
    }
    std::vector<std::string> filtered = lines_of(test::read_file(work_.path() / "u.txt"));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_TRUE(filtered[0].starts_with("uname(")) << filtered[0];
}

// Rebuilds the --stats text from the JSON object, as far as its fields go: the
// two must say the same.
const char* const STATS_FROM_JSON = R"(
import json, sys
s = json.loads(open(sys.argv[1]).read())
out = ["hostkernel: stats:"]
out += ["  %s %d" % (name, n) for name, n in sorted(s["calls"].items())]
out.append("  descriptors opened %d, closed %d" % (s["descriptors_opened"], s["descriptors_closed"]))
if "lowest_stack_pointer" in s:
    out.append("  lowest stack pointer %#x, %d bytes below the start"
               % (s["lowest_stack_pointer"], s["lowest_stack_pointer_below_start"]))
if "deepest_stack_byte" in s:
    out.append("  deepest stack byte touched %#x, %d bytes below the start"
               % (s["deepest_stack_byte"], s["deepest_stack_byte_below_start"]))
if "image_process_own_filter" in s:
    out.append("  image process: " + ("its own seccomp filter holds" if s["image_process_own_filter"] else "without"))
out.append("  confinement: " + s["confinement"])
print("\n".join(out))
)";

TEST_F(TraceOptions, TheStatsAsJsonSayWhatTheStatsSay) {
    if (!has_python()) GTEST_SKIP() << "python3 not found: the stats' JSON is read with it";
    work_.file("stats.py", STATS_FROM_JSON);
    Cli r = shell("printf \"" + SESSION_LINES + "\" | $HK --root root --stats --stats-json st.json $SH && "
                  "python3 stats.py st.json >rebuilt.txt",
                  work_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rebuilt = test::read_file(work_.path() / "rebuilt.txt");
    // The one line that the rebuilding shortens: the image process without a filter of its own.
    std::string text = std::regex_replace(r.err, std::regex("(  image process: without).*\n"), "$1\n");
    EXPECT_EQ(rebuilt, text);
    EXPECT_NE(rebuilt.find("  read 5\n"), std::string::npos) << rebuilt;
}

// A fault report's last calls are every call, without times, whatever the trace shows.
TEST_F(TraceOptions, AFaultReportIsTheSameWithFiltersAndTimes) {
    Cli plain = shell("echo c | $HK --root root --trace t0.txt $HOSTILE", work_);
    Cli shaped = shell("echo c | $HK --root root --trace t1.txt -e write -t -r -T $HOSTILE", work_);
    EXPECT_EQ(plain.status, 126);
    EXPECT_NE(plain.err.find("last calls:\n"), std::string::npos) << plain.err;
    EXPECT_EQ(shaped.err, plain.err);
}

}  // namespace
