// ls: flags, operands, entry lines, directory enumeration and their failures.
// hostkernel lists every folder in byte order of its names, so listings are exact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using test::session;

struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> faults;
    std::string expected;  // the command's output
};

// A failing case is shown by its name, not as the bytes of the record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The files belong to whoever runs the tests, so the expected owner and group are taken from the
// process.
std::string ids() { return std::to_string(getuid()) + " " + std::to_string(getgid()); }

// root: -x, d/{.hidden, a.txt, dangling, link-dir, link-file, sub/inner}, f
class Ls : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        root_.file("-x", "");
        root_.file("f", "abc");
        root_.file("d/.hidden", "");
        root_.file("d/a.txt", "hello");
        root_.file("d/sub/inner", "");
        root_.link("d/link-file", "a.txt");
        root_.link("d/link-dir", "sub");
        root_.link("d/dangling", "nowhere");
        // The modes are set outright because those given at creation depend on the umask. The
        // links are left out: chmod follows them, and the dangling one has no target.
        for (const char* f : {"-x", "f", "d/.hidden", "d/a.txt", "d/sub/inner"}) chmod((root_.str() + "/" + f).c_str(), 0644);
        for (const char* d : {"d", "d/sub"}) chmod((root_.str() + "/" + d).c_str(), 0755);
    }
    test::TempDir root_;
};

TEST_P(Ls, PrintsExactlyWhatIsExpected) {
    const Case& c = GetParam();
    hk::RunConfig options = test::config();
    options.injections = test::injections(c.faults);
    test::Run run = test::run_shell(root_.str(), {c.line + "\n"}, options);
    EXPECT_EQ(run.output, session({c.expected})) << c.line;
    // A file operand or a failed open needs no close, so the expected number is taken from the
    // opens that gave a descriptor.
    size_t opened = 0;
    for (const auto& call : run.calls("openat")) opened += call.ret >= 0;
    EXPECT_EQ(opened, run.calls("close").size()) << "every descriptor is closed";
}

const std::string D = "a.txt\ndangling\nlink-dir\nlink-file\nsub\n";
const std::string D_ALL = ".\n..\n.hidden\n" + D;
const std::string D_ALMOST = ".hidden\n" + D;
// The "-x" comes first because '-' sorts before the letters in byte order. SetUp does not make
// "dev"; it is in the root of each run.
const std::string ROOT = "-x\nd\ndev\nf\n";
// The size of a folder depends on the host's file system, so it is fixed at 4096. The link needs
// its own entry because the match is on the path used, not on the folder it leads to.
const std::vector<std::string> DIR_SIZES = {"newfstatat:path=d/sub:size=4096", "newfstatat:path=d/link-dir:size=4096"};

std::vector<Case> cases() {
    // The 5 is the length of "hello" in a.txt. The same prefix serves link-file, since links are
    // followed and show the type, mode and size of their target.
    std::string file = "-rw-r--r-- " + ids() + " 5 ";
    std::string dir = "drwxr-xr-x " + ids() + " 4096 ";
    // With several operands a folder gets a "d:" heading, and a blank line parts an operand from
    // the one before it unless that one failed its stat. In the damaged batches record 3 is
    // .hidden, after "." and "..", so a bad length or a name without its end must drop .hidden and
    // the rest of the batch while the first two stay printed. A length of 2000 is more than the
    // whole 1024-byte buffer.
    return {
        {"NoOperand", "ls", {}, ROOT},
        {"DoubleDashAlone", "ls --", {}, ROOT},
        {"OneFolder", "ls d", {}, D},
        {"OneFile", "ls f", {}, "f\n"},
        {"All", "ls -a d", {}, D_ALL},
        {"AlmostAll", "ls -A d", {}, D_ALMOST},
        {"AllWinsOverAlmostAll", "ls -A -a d", {}, D_ALL},
        {"ClusteredAndRepeated", "ls -aaA d", {}, D_ALL},
        {"HumanWithoutLongChangesNothing", "ls -h d", {}, D},
        {"FileThenFolder", "ls f d", {}, "f\n\nd:\n" + D},
        {"FolderThenMissing", "ls d x", {}, "d:\n" + D + "\nls stat failed: -2\n"},
        {"MissingThenFolder", "ls x d", {}, "ls stat failed: -2\nd:\n" + D},
        {"DoubleDashThenDashName", "ls -- -x", {}, "-x\n"},
        {"LoneDashIsAnOperand", "ls -", {}, "ls stat failed: -2\n"},
        {"FlagAfterOperandIsAnOperand", "ls f -l", {}, "f\n\nls stat failed: -2\n"},
        {"LongFlagIsUnsupported", "ls --all d", {}, "ls: unsupported flag --\n"},
        {"DashInsideCluster", "ls -l- d", {}, "ls: unsupported flag --\n"},
        {"UnknownFlag", "ls -lx d", {}, "ls: unsupported flag -x\n"},
        {"LinkToFolderIsListedAsTheFolder", "ls d/link-dir", {}, "inner\n"},
        {"LinkToFileIsListedByItsName", "ls d/link-file", {}, "d/link-file\n"},
        {"DanglingOperand", "ls d/dangling", {}, "ls stat failed: -2\n"},
        {"LongFolderDanglingShowsOnlyItsStatus", "ls -l d", DIR_SIZES,
         file + "a.txt\nls stat failed: -2\n" + dir + "link-dir\n" + file + "link-file\n" + dir + "sub\n"},
        {"LongFormsAgree", "ls -la d/link-file", {}, file + "d/link-file\n"},
        {"LongOfAFileOperandShowsItAsTyped", "ls -l ./d/../d/a.txt", {}, file + "./d/../d/a.txt\n"},
        {"StatOfDotFails", "ls", {"newfstatat:path=.:error=EACCES"}, "ls stat failed: -13\n"},
        {"FolderThatCannotBeOpened", "ls d f", {"openat:path=d:error=EACCES"}, "d:\nls open failed: -13\n\nf\n"},
        {"ZeroLengthRecordAbandonsTheBatch", "ls -a d", {"getdents64:record=3:reclen=0"}, ".\n..\n"},
        {"RecordPastTheBatchAbandonsIt", "ls -a d", {"getdents64:record=3:reclen=2000"}, ".\n..\n"},
        {"ShortRecordAbandonsTheBatch", "ls -a d", {"getdents64:record=3:reclen=8"}, ".\n..\n"},
        {"NameWithoutTerminatorAbandonsTheBatch", "ls -a d", {"getdents64:record=3:noterm"}, ".\n..\n"},
        {"ReadFailure", "ls d", {"getdents64:error=EIO"}, "ls read failed: -5\n"},
        {"CharacterDevices", "ls -l /dev", {},
         "crw-rw-rw- 0 0 0 null\ncrw-rw-rw- 0 0 0 random\ncrw-rw-rw- 0 0 0 urandom\ncrw-rw-rw- 0 0 0 zero\n"},
    };
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Ls, ::testing::ValuesIn(cases()), [](const auto& info) { return std::string(info.param.name); });

// One line of `ls -l f` with f's second examination (by ls_list_file) overridden.
std::string long_line_with(const std::string& fields, const std::string& flags = "-l") {
    test::TempDir root;
    root.file("f", "");
    hk::RunConfig options = test::config();
    // The first examination is left alone because it decides whether f is a file or a folder: with
    // mode=040755 there, f would be listed as a folder and no line for it would appear.
    options.injections = test::injections({"newfstatat:path=f:when=2:" + fields});
    test::Run run = test::run_shell(root.str(), {"ls " + flags + " f\n"}, options);
    std::string out = run.output.substr(test::BANNER.size());
    // The prompt "# " is the two characters cut off.
    return out.substr(0, out.size() - 2);  // without the next prompt
}

TEST(LsLongLine, ModeStringShowsTypeAndPermissionsButNoSpecialBits) {
    // Folders, character devices and block devices have letters of their own; a link (0120777), a
    // FIFO (010600) and a socket (0140755) show '-' as a regular file does. The setuid, setgid and
    // sticky bits leave the x in place, as 0104755 and 041777 show. The last rows set one
    // permission bit each, so a swapped position cannot hide.
    const std::pair<unsigned, const char*> cases[] = {
        {040755, "drwxr-xr-x"}, {020620, "crw--w----"}, {060660, "brw-rw----"}, {0100644, "-rw-r--r--"},
        {0120777, "-rwxrwxrwx"}, {010600, "-rw-------"}, {0140755, "-rwxr-xr-x"}, {0104755, "-rwxr-xr-x"},
        {0102755, "-rwxr-xr-x"}, {041777, "drwxrwxrwx"}, {0100400, "-r--------"}, {0100200, "--w-------"},
        {0100100, "---x------"}, {0100040, "----r-----"}, {0100020, "-----w----"}, {0100010, "------x---"},
        {0100004, "-------r--"}, {0100002, "--------w-"}, {0100001, "---------x"}, {0100000, "----------"},
    };
    for (const auto& [mode, text] : cases) {
        char value[16];
        // The leading zero marks the value as octal in the injection, as in the table: 040755 is
        // passed on as "040755".
        std::snprintf(value, sizeof value, "0%o", mode);
        EXPECT_EQ(long_line_with(std::string("mode=") + value + ":uid=0:gid=0:size=1"), std::string(text) + " 0 0 1 f\n")
            << value;
    }
}

TEST(LsLongLine, IdsAreUnsignedDecimal) {
    // 4294967295 is the largest 32-bit value and would print as -1 if taken as signed.
    EXPECT_EQ(long_line_with("mode=0100644:uid=4294967295:gid=7:size=0"), "-rw-r--r-- 4294967295 7 0 f\n");
}

TEST(LsLongLine, HumanSizesTruncateInUnitsOf1024UpToP) {
    // The size is divided by 1024 while a larger unit remains, and remainders are dropped: 2047
    // gives 1K and 1048575 gives 1023K. P is the last unit, so 2 to the power 60 stays 1024P and
    // the largest signed 64-bit size gives 8191P. A negative size shows as 0B.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0B"}, {"1023", "1023B"}, {"1024", "1K"}, {"2047", "1K"}, {"2048", "2K"},
        {"1048575", "1023K"}, {"1048576", "1M"}, {"1073741824", "1G"}, {"1099511627776", "1T"},
        {"1125899906842624", "1P"}, {"1152921504606846976", "1024P"}, {"9223372036854775807", "8191P"},
        {"-1", "0B"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(long_line_with(std::string("mode=0100644:uid=0:gid=0:size=") + size, "-lh"),
                  std::string("-rw-r--r-- 0 0 ") + text + " f\n")
            << size;
    // Without -h the same size is printed in full, all 19 digits.
    EXPECT_EQ(long_line_with("mode=0100644:uid=0:gid=0:size=9223372036854775807"),
              "-rw-r--r-- 0 0 9223372036854775807 f\n");
}

TEST(LsLongLine, FolderEtcAsTheExampleShowsIt) {
    test::TempDir root;
    root.dir("etc");
    const std::pair<const char*, const char*> cases[] = {
        {"-l", "drwxr-xr-x 0 0 0 dev\ndrwxr-xr-x 0 0 4096 etc\n"},
        {"-lh", "drwxr-xr-x 0 0 0B dev\ndrwxr-xr-x 0 0 4K etc\n"},
    };
    for (const auto& [flags, listing] : cases) {
        hk::RunConfig options = test::config();
        // ls without an operand lists ".", so the path to match is "./etc" and not "etc". The line
        // for dev needs no override.
        options.injections = test::injections({"newfstatat:path=./etc:mode=040755:uid=0:gid=0:size=4096"});
        test::Run run = test::run_shell(root.str(), {std::string("ls ") + flags + "\n"}, options);
        EXPECT_EQ(run.output, session({listing})) << flags;
    }
}

TEST(LsDirectory, MoreThanOneBatchIsListedCompletely) {
    test::TempDir root;
    std::string expected;
    for (int i = 0; i < 80; i++) {
        char name[32];
        // The zero-padded numbers make byte order the same as the order of creation, so expected
        // can be built in this loop. In the standard record layout each entry takes 19 bytes of
        // header, 16 of name and a NUL, rounded up to 40, so 80 entries need more than three
        // buffers of 1024.
        std::snprintf(name, sizeof name, "entry-number-%03d", i);
        root.file(std::string("big/") + name, "");
        expected += std::string(name) + "\n";
    }
    test::Run run = test::run_shell(root.str(), {"ls big\n"});
    EXPECT_EQ(run.output, session({expected}));
    size_t batches = 0;
    for (const auto& call : run.calls("getdents64")) {
        EXPECT_EQ(call.args[2], 1024u);
        // The last call returns 0 to mark the end of the folder and is not a batch.
        batches += call.ret > 0;
    }
    EXPECT_GE(batches, 3u);
}

TEST(LsDirectory, ReadFailureMidListingClosesTheDescriptor) {
    test::TempDir root;
    // Numbers from 100 keep the names at one length and in order. A record takes 32 bytes, so the
    // first batch of 1024 ends long before entry-159, which the failed second call would have
    // brought.
    for (int i = 0; i < 60; i++) root.file("big/entry-" + std::to_string(100 + i), "");
    hk::RunConfig options = test::config();
    options.injections = test::injections({"getdents64:when=2:error=EIO"});
    test::Run run = test::run_shell(root.str(), {"ls big\n"}, options);
    std::string out = run.output;
    EXPECT_NE(out.find("entry-100\n"), std::string::npos);
    // The prompt right after the message shows that the listing stops there, with no entry after
    // the failure.
    EXPECT_NE(out.find("ls read failed: -5\n# "), std::string::npos) << out;
    EXPECT_EQ(out.find("entry-159"), std::string::npos);
    auto closes = run.calls("close");
    ASSERT_EQ(closes.size(), 1u);
    // The descriptor closed is the one the open returned, and the sequence numbers place the close
    // after the last directory read, so the failure path neither leaks it nor closes it early.
    EXPECT_EQ(closes[0].args[0], static_cast<uint64_t>(run.calls("openat")[0].ret));
    EXPECT_GT(closes[0].seq, run.calls("getdents64").back().seq);
}

// when= counts the matching calls of the whole run, as the README's example says: the
// second getdents64 call fails the first listing after its first batch, and the next
// listing, whose calls are the third on, is whole.
TEST(LsDirectory, WhenCountsTheListingCallsOfTheWholeRun) {
    test::TempDir root;
    for (int i = 0; i < 60; i++) root.file("big/entry-" + std::to_string(100 + i), "");
    hk::RunConfig options = test::config();
    options.injections = test::injections({"getdents64:when=2:error=EIO"});
    test::Run run = test::run_shell(root.str(), {"ls big\n", "ls big\n"}, options);
    std::string out = run.output;
    size_t failure = out.find("ls read failed: -5\n# ");
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_EQ(out.find("ls read failed", failure + 1), std::string::npos) << out;
    // Equal first and last positions mean the name appears once, and the next check puts it after
    // the failure, so it comes from the second listing.
    EXPECT_EQ(out.find("entry-159"), out.rfind("entry-159")) << out;
    EXPECT_GT(out.find("entry-159"), failure) << out;
}

TEST(LsDirectory, LongFormJoinsOnceAtTheRootAndAfterATrailingSlash) {
    test::TempDir root;
    root.file("d/a", "");
    test::Run run = test::run_shell(root.str(), {"ls -l /\n", "ls -l d/\n", "ls -l d\n"});
    std::vector<std::string> paths;
    for (const auto& call : run.calls("newfstatat")) paths.push_back(*call.path);
    // Each listing examines its operand first and then its entries in byte order. A slash is added
    // for "d" but not after "/" or "d/", so neither "//d" nor "d//a" may appear.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/d", "/dev", "d/", "d/a", "d", "d/a"}));
}

// The join refuses a name exactly when the folder's length plus the name's plus 2 exceeds 256.
TEST(LsDirectory, JoinLimitAtItsEdges) {
    struct Edge {
        std::string folder;      // as typed
        std::string host_folder; // where the names live
        size_t fits, refused;
    };
    // For "abc", 3 + 251 + 2 is 256 and fits, while a name of 252 makes 257 and is refused. Typed
    // as "abc/" the folder is one longer, so both names are one shorter.
    const Edge edges[] = {{"abc", "abc", 251, 252}, {"abc/", "abc", 250, 251}, {"/", "", 254, 255}};
    for (const auto& e : edges) {
        test::TempDir root;
        // The names for "/" lie directly in the temporary folder, so they get no prefix there.
        std::string folder = e.host_folder.empty() ? "" : e.host_folder + "/";
        root.file(folder + std::string(e.fits, 'a'), "");
        root.file(folder + std::string(e.refused, 'b'), "");
        // The refused file shows no mode, so the one that fits is the one whose mode is set. Its
        // name of a's sorts before the b's, which puts its line ahead of the error message.
        chmod((root.str() + "/" + folder + std::string(e.fits, 'a')).c_str(), 0644);
        test::Run run = test::run_shell(root.str(), {"ls -l " + e.folder + "\n"});
        std::string want = "-rw-r--r-- " + ids() + " 0 " + std::string(e.fits, 'a') + "\nls path too long: -1\n";
        // Just the beginning is compared, because the listing of "/" goes on with dev after these
        // two names.
        EXPECT_EQ(run.output.substr(0, test::BANNER.size() + want.size()), test::BANNER + want) << e.folder;
    }
}

}  // namespace
