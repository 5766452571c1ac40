// The records a call wrote, decoded in both traces, and the JSON trace's numbers
// and names, against Linux's own view of the root's files (stat, the folder's
// names) and against the fields of docs/trace.md. The JSON is read by Python's
// json module, so that every line is checked as JSON by a parser not our own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

// A value of a JSON line, as Python's json module read it: its type (int, str,
// bool, float, NoneType) and its text (a string's escaped as JSON, without quotes).
struct Leaf {
    std::string type;
    std::string value;
};
// Every leaf of every line, by the line's seq and the leaf's path (stat.st_size, entries.0.d_name).
using JsonTrace = std::map<uint64_t, std::map<std::string, Leaf>>;

const char* const FLATTEN = R"(import json, sys
def refuse(name): raise ValueError(name)
def walk(path, v):
    if isinstance(v, dict):
        for k, x in v.items(): yield from walk(path + [k], x)
    elif isinstance(v, list):
        for i, x in enumerate(v): yield from walk(path + [str(i)], x)
    else:
        yield '.'.join(path), v
for line in open(sys.argv[1]):
    obj = json.loads(line, parse_constant=refuse)
    for path, v in walk([], obj):
        shown = json.dumps(v)[1:-1] if isinstance(v, str) else v  # one line, escaped as JSON
        print(obj['seq'], path, type(v).__name__, shown, sep='\t')
)";

struct Traced {
    test::Run run;
    std::string text;
    std::vector<std::string> text_lines;
    JsonTrace json;
};

std::string whole(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

bool has_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

JsonTrace parse_json(const std::string& json, const test::TempDir& work) {
    work.file("trace.json", json);
    work.file("flatten.py", FLATTEN);
    std::string command = "python3 " + work.str() + "/flatten.py " + work.str() + "/trace.json >" + work.str() +
                          "/leaves 2>" + work.str() + "/python.err";
    EXPECT_EQ(std::system(command.c_str()), 0) << test::read_file(work.path() / "python.err");
    JsonTrace trace;
    std::istringstream leaves(test::read_file(work.path() / "leaves"));
    for (std::string line; std::getline(leaves, line);) {
        std::istringstream fields(line);
        std::string seq, path;
        Leaf leaf;
        std::getline(fields, seq, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, leaf.type, '\t');
        std::getline(fields, leaf.value);
        trace[std::stoull(seq)][path] = leaf;
    }
    return trace;
}

// Runs the shell (or, with code, an image of that code) with both traces.
Traced run_traced(const test::TempDir& root, std::vector<std::string> input, hk::RunConfig config,
                  const std::string& image = test::shell_image()) {
    Traced t;
    FILE* text = std::tmpfile();
    FILE* json = std::tmpfile();
    config.trace_text = text;
    config.trace_json = json;
    t.run = test::run_image(image, root.str(), std::move(input), std::move(config));
    t.text = whole(text);
    std::string json_text = whole(json);
    std::fclose(text);
    std::fclose(json);
    std::istringstream lines(t.text);
    for (std::string line; std::getline(lines, line);) t.text_lines.push_back(line);
    test::TempDir work;
    t.json = parse_json(json_text, work);
    return t;
}

// The seqs of the calls of one service, in order.
std::vector<uint64_t> seqs_of(const JsonTrace& trace, const std::string& name) {
    std::vector<uint64_t> seqs;
    for (const auto& [seq, leaves] : trace)
        if (leaves.count("name") && leaves.at("name").value == name) seqs.push_back(seq);
    return seqs;
}

const Leaf& leaf(const JsonTrace& trace, uint64_t seq, const std::string& path) {
    static const Leaf none{"absent", ""};
    auto line = trace.find(seq);
    if (line == trace.end()) return none;
    auto it = line->second.find(path);
    return it == line->second.end() ? none : it->second;
}

// A JSON number, checked as one that jq holds exactly.
int64_t number(const JsonTrace& trace, uint64_t seq, const std::string& path) {
    const Leaf& l = leaf(trace, seq, path);
    EXPECT_EQ(l.type, "int") << path << " of call " << seq;
    return l.type == "int" ? std::stoll(l.value) : INT64_MIN;
}

std::string string_at(const JsonTrace& trace, uint64_t seq, const std::string& path) {
    const Leaf& l = leaf(trace, seq, path);
    EXPECT_EQ(l.type, "str") << path << " of call " << seq;
    return l.value;
}

// A mode as docs/trace.md writes it.
std::string mode_text(mode_t mode) {
    const std::pair<mode_t, const char*> types[] = {{S_IFREG, "S_IFREG"}, {S_IFDIR, "S_IFDIR"}, {S_IFLNK, "S_IFLNK"}};
    char perm[16];
    std::snprintf(perm, sizeof perm, "|0%03o", mode & 07777);
    for (const auto& [type, name] : types)
        if ((mode & S_IFMT) == type) return name + std::string(perm);
    return "?";
}

std::string stat_text(const struct stat& st) {
    return "{st_ino=" + std::to_string(st.st_ino) + ", st_mode=" + mode_text(st.st_mode) +
           ", st_nlink=" + std::to_string(st.st_nlink) + ", st_uid=" + std::to_string(st.st_uid) +
           ", st_gid=" + std::to_string(st.st_gid) + ", st_size=" + std::to_string(st.st_size) + ", ...}";
}

struct stat host_stat(const test::TempDir& root, const std::string& path, bool follow) {
    struct stat st {};
    std::string host = root.str() + path;
    EXPECT_EQ(follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st), 0) << host;
    return st;
}

const char* host_type_name(mode_t mode) {
    return S_ISDIR(mode) ? "DT_DIR" : S_ISLNK(mode) ? "DT_LNK" : S_ISREG(mode) ? "DT_REG" : "?";
}

// A register of args ("0x00007fffffffe8b8") as an address of arguments ("0x7fffffffe8b8").
std::string short_hex(const std::string& padded) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", std::stoull(padded, nullptr, 16));
    return buf;
}

bool has_line(const Traced& t, const std::string& line) {
    return std::find(t.text_lines.begin(), t.text_lines.end(), line) != t.text_lines.end();
}

class TraceDecoding : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_python()) GTEST_SKIP() << "python3 is not installed: the JSON trace is read with its json module";
        root_.file("etc/motd", "hello\n");
        root_.file("etc/issue", std::string(300, 'i'));
        root_.file("etc/hostname", "vesk\n");
        root_.dir("etc/sub");
        root_.link("etc/link", "motd");
    }
    test::TempDir root_;
};

// ls -l stats every name; each successful newfstatat shows the file's own stat
// record in the text trace and in the JSON trace, as Linux's stat gives it.
TEST_F(TraceDecoding, StatRecordsAreThoseLinuxGivesForTheRootsFiles) {
    Traced t = run_traced(root_, {"ls -l /etc\n", "cat /etc/motd\n", "shutdown\n"}, test::config());
    ASSERT_EQ(t.run.status(), 0) << t.run.result.report;
    std::vector<uint64_t> stats = seqs_of(t.json, "newfstatat");
    ASSERT_GE(stats.size(), 6u) << t.text;  // /etc, then its five names
    for (uint64_t seq : stats) {
        ASSERT_EQ(number(t.json, seq, "ret"), 0) << t.text;
        std::string path = string_at(t.json, seq, "path");
        bool follow = (number(t.json, seq, "arguments.flags") & AT_SYMLINK_NOFOLLOW) == 0;
        struct stat st = host_stat(root_, path, follow);
        EXPECT_TRUE(has_line(t, "newfstatat(AT_FDCWD, \"" + path + "\", " + stat_text(st) + ", 0) = 0")) << path << "\n"
                                                                                                        << t.text;
        EXPECT_EQ(number(t.json, seq, "stat.st_ino"), static_cast<int64_t>(st.st_ino)) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_dev"), static_cast<int64_t>(st.st_dev)) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_mode"), st.st_mode) << path;
        EXPECT_EQ(string_at(t.json, seq, "stat.st_mode_name"), mode_text(st.st_mode)) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_nlink"), static_cast<int64_t>(st.st_nlink)) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_uid"), st.st_uid) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_gid"), st.st_gid) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_size"), st.st_size) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_blocks"), st.st_blocks) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_mtime"), st.st_mtim.tv_sec) << path;
        EXPECT_EQ(number(t.json, seq, "stat.st_mtime_nsec"), st.st_mtim.tv_nsec) << path;
        EXPECT_EQ(leaf(t.json, seq, "injected").type, "absent") << path;
    }
}

// A listing batch shows the folder's names, in byte order, each with the inode
// and type that Linux gives it; the text line shows the first four and the count.
TEST_F(TraceDecoding, AListingBatchNamesTheFoldersNames) {
    Traced t = run_traced(root_, {"ls /etc\n", "shutdown\n"}, test::config());
    ASSERT_EQ(t.run.status(), 0) << t.run.result.report;
    std::vector<std::string> names = {".", ".."};
    for (const auto& e : test::fs::directory_iterator(root_.path() / "etc")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<uint64_t> batches = seqs_of(t.json, "getdents64");
    ASSERT_EQ(batches.size(), 2u) << t.text;  // the names, then the end
    std::string shown;
    for (size_t i = 0; i < names.size(); i++) {
        std::string at = "entries." + std::to_string(i) + ".";
        std::string host = names[i] == "." ? "/etc" : names[i] == ".." ? "" : "/etc/" + names[i];
        struct stat st = host_stat(root_, host.empty() ? "/" : host, false);
        EXPECT_EQ(string_at(t.json, batches[0], at + "d_name"), names[i]);
        EXPECT_EQ(number(t.json, batches[0], at + "d_ino"), static_cast<int64_t>(st.st_ino)) << names[i];
        EXPECT_EQ(string_at(t.json, batches[0], at + "d_type_name"), host_type_name(st.st_mode)) << names[i];
        if (i < 4)
            shown += (i ? ", " : "") + std::string("{d_ino=") + std::to_string(st.st_ino) + ", d_type=" +
                     host_type_name(st.st_mode) + ", d_name=\"" + names[i] + "\"}";
    }
    EXPECT_EQ(leaf(t.json, batches[0], "entries." + std::to_string(names.size()) + ".d_name").type, "absent");
    EXPECT_EQ(leaf(t.json, batches[1], "entries.0.d_name").type, "absent");  // the end: []
    EXPECT_EQ(number(t.json, batches[1], "ret"), 0);
    std::string batch = "[" + shown + ", ...] /* " + std::to_string(names.size()) + " entries */";
    EXPECT_NE(t.text.find("getdents64(2, " + batch + ", 1024) = "), std::string::npos) << batch << "\n" << t.text;
    EXPECT_NE(t.text.find("getdents64(2, [] /* 0 entries */, 1024) = 0\n"), std::string::npos) << t.text;
}

// What a fault rule changed is shown as the image got it; a call that failed, or
// that a rule failed, wrote nothing and shows its pointer, with the error's name.
TEST_F(TraceDecoding, AmendedRecordsAreShownAmendedAndFailedCallsKeepThePointer) {
    hk::RunConfig config = test::config();
    config.injections = test::injections(
        {"newfstatat:path=/etc/motd:size=1099511627776:uid=4242", "getdents64:error=EIO"});
    Traced t = run_traced(root_, {"ls -l /etc/motd\n", "ls /etc\n", "ls /nope\n", "shutdown\n"}, config);
    ASSERT_EQ(t.run.status(), 0) << t.run.result.report;
    struct stat st = host_stat(root_, "/etc/motd", true);
    st.st_size = 1099511627776;
    st.st_uid = 4242;
    EXPECT_TRUE(has_line(t, "newfstatat(AT_FDCWD, \"/etc/motd\", " + stat_text(st) + ", 0) = 0 (INJECTED)")) << t.text;
    EXPECT_NE(t.run.output.find(" 4242 "), std::string::npos) << t.run.output;  // the image got it so
    std::map<std::string, uint64_t> stat_of;  // the last stat of each path
    for (uint64_t seq : seqs_of(t.json, "newfstatat")) stat_of[string_at(t.json, seq, "path")] = seq;
    ASSERT_TRUE(stat_of.count("/etc/motd") && stat_of.count("/nope")) << t.text;
    EXPECT_EQ(number(t.json, stat_of["/etc/motd"], "stat.st_size"), 1099511627776);
    EXPECT_EQ(number(t.json, stat_of["/etc/motd"], "stat.st_uid"), 4242);
    EXPECT_EQ(leaf(t.json, stat_of["/etc/motd"], "injected").value, "True");
    EXPECT_EQ(number(t.json, stat_of["/nope"], "ret"), -ENOENT);
    EXPECT_EQ(string_at(t.json, stat_of["/nope"], "error"), "ENOENT");
    EXPECT_EQ(leaf(t.json, stat_of["/nope"], "stat.st_ino").type, "absent");
    std::regex failed_stat("newfstatat\\(AT_FDCWD, \"/nope\", 0x[0-9a-f]+, 0\\) = -2 ENOENT");
    std::regex failed_listing("getdents64\\(2, 0x[0-9a-f]+, 1024\\) = -5 EIO \\(INJECTED\\)");
    EXPECT_TRUE(std::any_of(t.text_lines.begin(), t.text_lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, failed_stat); })) << t.text;
    EXPECT_TRUE(std::any_of(t.text_lines.begin(), t.text_lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, failed_listing); })) << t.text;
    std::vector<uint64_t> batches = seqs_of(t.json, "getdents64");
    ASSERT_EQ(batches.size(), 1u) << t.text;
    EXPECT_EQ(string_at(t.json, batches[0], "error"), "EIO");
    EXPECT_EQ(leaf(t.json, batches[0], "entries.0.d_name").type, "absent");
    EXPECT_EQ(string_at(t.json, batches[0], "arguments.dirp"), short_hex(string_at(t.json, batches[0], "args.1")));
}

// A listing record that a rule broke is shown as the image got it: a length that
// does not lead to a next record within the batch (none past the 19 bytes before
// d_name, or past the batch's end) ends the walk there, with the name read up to
// its NUL; a name with no NUL fills its record, whose length then differs from the
// one the name would need, so it is shown. /etc's batch is ".", "..", then its five
// names, in byte order; "." has a record of 24 bytes (19, its name and NUL, padded to 8).
TEST_F(TraceDecoding, BrokenListingRecordsAreShownAsTheImageGotThem) {
    struct Case {
        const char* rule;
        size_t entries;            // in the first batch
        size_t broken;             // the entry the rule broke, from 0
        int64_t reclen;            // its d_reclen
        const char* name;          // its d_name
        bool ends;                 // it is the last entry shown
    };
    const Case cases[] = {
        {"record=2:reclen=3", 2, 1, 3, "..", true},
        {"record=1:reclen=0", 1, 0, 0, ".", true},
        {"record=1:reclen=19", 1, 0, 19, ".", true},
        {"record=1:reclen=65535", 1, 0, 65535, ".", true},
        {"record=1:noterm", 7, 0, 24, "XXXXX", false},
    };
    struct stat etc = host_stat(root_, "/etc", false);
    struct stat root = host_stat(root_, "/", false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        hk::RunConfig config = test::config();
        config.injections = test::injections({std::string("getdents64:when=1:") + c.rule});
        Traced t = run_traced(root_, {"ls /etc\n", "shutdown\n"}, config);
        EXPECT_EQ(t.json.size(), t.text_lines.size()) << t.text;  // each text line has its JSON line
        std::vector<uint64_t> batches = seqs_of(t.json, "getdents64");
        ASSERT_FALSE(batches.empty()) << t.text;
        std::string at = "entries." + std::to_string(c.broken) + ".";
        EXPECT_EQ(number(t.json, batches[0], at + "d_reclen"), c.reclen);
        EXPECT_EQ(string_at(t.json, batches[0], at + "d_name"), c.name);
        EXPECT_EQ(leaf(t.json, batches[0], "entries." + std::to_string(c.entries - 1) + ".d_name").type, "str");
        EXPECT_EQ(leaf(t.json, batches[0], "entries." + std::to_string(c.entries) + ".d_name").type, "absent");
        if (c.broken > 0) {
            EXPECT_EQ(number(t.json, batches[0], "entries.0.d_reclen"), 24);  // "." untouched
        }
        EXPECT_EQ(leaf(t.json, batches[0], "injected").value, "True");
        struct stat& dir = c.broken == 0 ? etc : root;
        std::string shown = "{d_ino=" + std::to_string(dir.st_ino) + ", d_reclen=" + std::to_string(c.reclen) +
                            ", d_type=DT_DIR, d_name=\"" + c.name + "\"}";
        shown += c.ends ? "] /* " + std::to_string(c.entries) + (c.entries == 1 ? " entry */" : " entries */")
                        : ", {d_ino=" + std::to_string(root.st_ino) + ", d_type=DT_DIR, d_name=\"..\"}, ";
        EXPECT_NE(t.text.find(shown), std::string::npos) << shown << "\n" << t.text;
        if (!c.ends) {
            EXPECT_NE(t.text.find(", ...] /* " + std::to_string(c.entries) + " entries */"), std::string::npos) << t.text;
        }
    }
}

// The arguments by name, as numbers and names; every number of every line one that
// jq holds exactly, every address a string.
TEST_F(TraceDecoding, ArgumentsAreNumbersUnderTheirNamesWithTheNamesTheTextGives) {
    hk::RunConfig config = test::config();
    config.kernel.sysname = "Plan9";
    Traced t = run_traced(root_, {"cat /etc/motd\n", "cat /nope\n", "uname\n", "shutdown\n"}, config);
    ASSERT_EQ(t.run.status(), 0) << t.run.result.report;
    std::vector<uint64_t> opens = seqs_of(t.json, "openat");
    ASSERT_EQ(opens.size(), 2u) << t.text;
    EXPECT_EQ(number(t.json, opens[0], "arguments.dirfd"), -100);
    EXPECT_EQ(string_at(t.json, opens[0], "arguments.dirfd_name"), "AT_FDCWD");
    EXPECT_EQ(number(t.json, opens[0], "arguments.flags"), O_RDONLY);
    EXPECT_EQ(string_at(t.json, opens[0], "arguments.flags_name"), "O_RDONLY");
    EXPECT_EQ(number(t.json, opens[0], "arguments.mode"), 0);
    EXPECT_EQ(string_at(t.json, opens[0], "arguments.pathname"), short_hex(string_at(t.json, opens[0], "args.1")));
    EXPECT_EQ(leaf(t.json, opens[0], "error").type, "absent");
    EXPECT_EQ(string_at(t.json, opens[1], "error"), "ENOENT");
    EXPECT_EQ(string_at(t.json, opens[1], "path"), "/nope");
    std::vector<uint64_t> reads = seqs_of(t.json, "read");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(number(t.json, reads[0], "arguments.fd"), 0);
    EXPECT_EQ(number(t.json, reads[0], "arguments.count"), 127);  // the shell's line buffer
    EXPECT_LT(number(t.json, reads[0], "ret"), number(t.json, reads[0], "arguments.count"));
    std::vector<uint64_t> unames = seqs_of(t.json, "uname");
    ASSERT_EQ(unames.size(), 1u);
    EXPECT_EQ(string_at(t.json, unames[0], "utsname.sysname"), "Plan9");
    EXPECT_EQ(string_at(t.json, unames[0], "utsname.machine"), "x86_64");
    std::regex uname_line("uname\\(\\{sysname=\"Plan9\", nodename=\"[^\"]*\", \\.\\.\\.\\}\\) = 0");
    EXPECT_TRUE(std::any_of(t.text_lines.begin(), t.text_lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, uname_line); })) << t.text;
    for (const auto& [seq, leaves] : t.json)
        for (const auto& [path, l] : leaves) {
            EXPECT_NE(l.type, "float") << path << " of call " << seq;
            if (l.type == "int") {
                EXPECT_LE(std::abs(std::stod(l.value)), 9007199254740992.0) << path;
            }
            if (path.rfind("args.", 0) == 0 || path == "arguments.buf") {
                EXPECT_EQ(l.type, "str") << path;
            }
        }
}

// Code that asks for a count beyond 2^53, reads the clock and stats "/", then
// faults: the count is exact as a string, the time the host's, and the fault
// report's last calls show the records by their pointers.
std::vector<uint8_t> count_clock_stat_then_fault() {
    const std::vector<uint8_t> zero_r10_r8_r9 = {0x45, 0x31, 0xd2, 0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9};
    std::vector<uint8_t> code = {0xb8, 0, 0, 0, 0, 0xbf, 5, 0, 0, 0,          // read: eax 0, edi 5
                                 0x31, 0xf6, 0x48, 0xc7, 0xc2, 0xff, 0xff, 0xff, 0xff};  // rsi 0, rdx 2^64-1
    auto call = [&] {
        code.insert(code.end(), zero_r10_r8_r9.begin(), zero_r10_r8_r9.end());
        code.insert(code.end(), {0xcd, 0x80});
    };
    call();
    code.insert(code.end(), {0xb8, 18, 0, 0, 0, 0x31, 0xff, 0x48, 0x8d, 0x74, 0x24, 0xf0, 0x31, 0xd2});  // clock_gettime(0, rsp-16)
    call();
    const size_t path_at = code.size() + 38;  // the "/" after the code below
    uint32_t path = static_cast<uint32_t>(test::CODE_IMAGE_ENTRY + path_at);
    code.insert(code.end(), {0xb8, 5, 0, 0, 0, 0x48, 0xc7, 0xc7, 0x9c, 0xff, 0xff, 0xff, 0xbe});  // eax 5, rdi -100
    code.insert(code.end(), {uint8_t(path), uint8_t(path >> 8), uint8_t(path >> 16), uint8_t(path >> 24)});
    code.insert(code.end(), {0x48, 0x8d, 0x94, 0x24, 0x60, 0xff, 0xff, 0xff});  // rdx rsp-160
    call();
    code.insert(code.end(), {0x0f, 0x0b});  // ud2
    EXPECT_EQ(code.size(), path_at);
    code.insert(code.end(), {'/', 0});
    return code;
}

TEST_F(TraceDecoding, ACountBeyondJsonsExactNumbersIsAStringAndATimeIsTheHosts) {
    test::TempDir work;
    test::write_code_image(work.path() / "image", count_clock_stat_then_fault());
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    Traced t = run_traced(root_, {}, test::config(), (work.path() / "image").string());
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_EQ(t.run.result.outcome, hk::Outcome::Faulted) << t.run.result.report;
    ASSERT_EQ(t.json.size(), 3u) << t.text;
    EXPECT_EQ(string_at(t.json, 1, "arguments.count"), "18446744073709551615");
    EXPECT_EQ(string_at(t.json, 1, "args.2"), "0xffffffffffffffff");
    EXPECT_EQ(string_at(t.json, 1, "error"), "EBADF");
    EXPECT_EQ(string_at(t.json, 2, "arguments.clockid_name"), "CLOCK_REALTIME");
    int64_t sec = number(t.json, 2, "timespec.tv_sec");
    int64_t nsec = number(t.json, 2, "timespec.tv_nsec");
    EXPECT_GE(sec, before.tv_sec);
    EXPECT_LE(sec, after.tv_sec);
    EXPECT_GE(nsec, 0);
    EXPECT_LT(nsec, 1000000000);
    EXPECT_TRUE(has_line(t, "clock_gettime(CLOCK_REALTIME, {tv_sec=" + std::to_string(sec) +
                                ", tv_nsec=" + std::to_string(nsec) + "}) = 0")) << t.text;
    struct stat st = host_stat(root_, "/", true);
    EXPECT_TRUE(has_line(t, "newfstatat(AT_FDCWD, \"/\", " + stat_text(st) + ", 0) = 0")) << t.text;
    std::regex reported("  newfstatat\\(AT_FDCWD, \"/\", 0x[0-9a-f]+, 0\\) = 0\n");
    EXPECT_TRUE(std::regex_search(t.run.result.report, reported)) << t.run.result.report;
    EXPECT_EQ(t.run.result.report.find("{st_"), std::string::npos) << t.run.result.report;
}

// The jq commands of docs/trace.md, run as written on a trace of the shell: each
// runs without an error, and those that pick failed calls and listed names give
// what the run did.
TEST_F(TraceDecoding, TheDocumentsJqCommandsRunOnATrace) {
    if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
    test::TempDir work;
    FILE* json = std::fopen((work.path() / "trace.json").c_str(), "w");
    ASSERT_NE(json, nullptr);
    hk::RunConfig config = test::config();
    config.trace_json = json;
    config.injections = test::injections({"chdir:error=EACCES"});
    test::Run run = test::run_shell(root_.str(), {"ls /etc\n", "cat /nope\n", "cd /etc\n", "shutdown\n"}, config);
    std::fclose(json);
    ASSERT_EQ(run.status(), 0) << run.result.report;
    std::istringstream doc(test::read_file(test::fs::path(SOURCE_DIR) / "docs" / "trace.md"));
    std::vector<std::string> outputs;
    bool section = false, block = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## ", 0) == 0) section = line == "## With jq";
        if (section && line == "```") block = !block;
        if (!block || line.rfind("jq ", 0) != 0) continue;
        std::string command = "cd " + work.str() + " && " + line + " >out 2>err";
        EXPECT_EQ(std::system(command.c_str()), 0) << line << ": " << test::read_file(work.path() / "err");
        outputs.push_back(test::read_file(work.path() / "out"));
    }
    ASSERT_GE(outputs.size(), 5u);
    std::string names = ".\n..\n";
    for (const char* name : {"hostname", "issue", "link", "motd", "sub"}) names += std::string(name) + "\n";
    auto gave = [&](const std::string& what) {
        return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& o) { return o == what; });
    };
    EXPECT_TRUE(gave(names));
    EXPECT_TRUE(gave(".\n..\nsub\n"));  // the folders among them
    EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [](const std::string& o) {
        return o.find("\"name\":\"openat\",\"error\":\"ENOENT\",\"path\":\"/nope\"") != std::string::npos &&
               o.find("\"name\":\"chdir\",\"error\":\"EACCES\",\"path\":\"/etc\"") != std::string::npos;
    }));
}

}  // namespace
