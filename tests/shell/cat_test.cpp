// cat: raw copies, one write per chunk, and the hex dump of the random devices.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using test::session;

// The dump of these bytes as the format lays it out: 16 values a line, each
// followed by a space but the sixteenth, which a line feed follows.
std::string dump_of(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        char pair[3];
        // Without the cast, a byte such as 0x80 would widen to a negative int where char is
        // signed, print as ffffff80 and be cut to ff by the three-byte buffer.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
        out += pair;
        out += i % 16 == 15 ? '\n' : ' ';
    }
    return out;
}

// 512 bytes fill 32 lines of 16, the last ended by its own line feed, so the line feed that opens
// the notice shows as a blank line.
const std::string NOTICE = "\ncat: truncated random stream at 512 bytes\n";

// The first three bytes are a line feed, 0xff and NUL, which a text-minded or sign-extending dump
// would spoil. Later ones follow from their index: the byte at index 3 is 3 * 7 + 3 = 24, or 0x18.
std::string sequence(size_t n) {
    std::string s = "\x0a\xff";
    // A NUL inside the literal would end it, so it is appended as a character.
    s += '\0';
    while (s.size() < n) s += static_cast<char>(s.size() * 7 + 3);
    return s.substr(0, n);
}

class Cat : public ::testing::Test {
protected:
    // Runs one command line in a fresh shell. A non-empty random becomes a file in host_, outside
    // the root the shell sees, and feeds the random devices; an empty one leaves the source as
    // test::config() sets it.
    test::Run cat(const std::string& line, const std::vector<std::string>& faults = {}, const std::string& random = "") {
        hk::RunConfig options = test::config();
        options.injections = test::injections(faults);
        if (!random.empty()) {
            host_.file("random-source", random);
            options.random_source = host_.str() + "/random-source";
        }
        return test::run_shell(root_.str(), {line + "\n"}, options);
    }
    test::TempDir root_;
    test::TempDir host_;
};

TEST_F(Cat, CopiesFilesByteForByte) {
    std::string every;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; b++) every += static_cast<char>(b);
    const std::pair<std::string, std::string> files[] = {{"empty", ""}, {"every-byte", every}, {"text", "a\nb\n"}};
    for (const auto& [name, content] : files) {
        root_.file(name, content);
        EXPECT_EQ(cat("cat " + name).output, session({content})) << name;
    }
}

TEST_F(Cat, WritesOncePerChunkRead) {
    // One byte more than a chunk: the reads return 256, then 1, then 0 at the end of the file, and
    // the final 0 must cause no write.
    root_.file("f", std::string(257, 'x'));
    test::Run run = cat("cat f");
    EXPECT_EQ(run.output, session({std::string(257, 'x')}));
    std::vector<int64_t> reads, writes;
    // Descriptor 0 carries the shell's command lines, so its reads are left out.
    for (const auto& r : run.calls("read"))
        if (r.args[0] != 0) reads.push_back(r.ret);
    for (const auto& w : run.calls("write"))
        if (w.data && w.data->find('x') != std::string::npos) writes.push_back(static_cast<int64_t>(w.args[2]));
    EXPECT_EQ(reads, (std::vector<int64_t>{256, 1, 0}));
    EXPECT_EQ(writes, (std::vector<int64_t>{256, 1}));
    for (const auto& r : run.calls("read")) {
        if (r.args[0] != 0) {
            EXPECT_EQ(r.args[2], 256u);
        }
    }
}

TEST_F(Cat, DumpsTheRandomDevicesIn32LinesThenTheNotice) {
    // The source holds 88 bytes more than the limit, so it is the limit that ends the dump and not
    // the end of the source.
    std::string bytes = sequence(600);
    for (const char* device : {"/dev/random", "/dev/urandom"}) {
        test::Run run = cat(std::string("cat ") + device, {}, bytes);
        EXPECT_EQ(run.output, session({dump_of(bytes.substr(0, 512)) + NOTICE})) << device;
        // A literal check that does not lean on dump_of: leading zeros are kept and 0xff stays two
        // digits.
        EXPECT_TRUE(run.output.find("0a ff 00 ") != std::string::npos);
        EXPECT_EQ(run.calls("close").size(), 1u);
    }
}

TEST_F(Cat, ASeedMakesTheRandomDevicesReproducible) {
    auto dump = [&](uint64_t seed) {
        hk::RunConfig options = test::config();
        options.seed = seed;
        return test::run_shell(root_.str(), {"cat /dev/urandom\n"}, options).output;
    };
    std::string first = dump(7);
    // Each byte takes three characters, two digits and a separator, which gives 512 * 3 = 1536
    // before the notice. The values are not known here, so the length is compared.
    EXPECT_EQ(first.size(), session({std::string(512 * 3, 'x') + NOTICE}).size());
    EXPECT_EQ(dump(7), first);
    EXPECT_NE(dump(8), first);
}

TEST_F(Cat, DumpIsTheSameWhateverTheDeviceDeliversPerRead) {
    std::string bytes = sequence(512);
    test::Run run = cat("cat /dev/urandom", {"read:fd=2:max=1"}, bytes);
    EXPECT_EQ(run.output, session({dump_of(bytes) + NOTICE}));
    // The count leaves no room for a device read after the 512th byte.
    EXPECT_EQ(run.calls("read").size(), 1u + 512u + 2u);  // the command line, 512 one-byte reads, two at the end
}

TEST_F(Cat, DeviceEndingEarlyEndsTheDumpSilently) {
    // One full line and four bytes: the dump ends in a space and the prompt follows on the same
    // line, without the notice.
    std::string bytes = sequence(20);
    test::Run run = cat("cat /dev/random", {}, bytes);
    EXPECT_EQ(run.output, session({dump_of(bytes)}));
}

TEST_F(Cat, ReadFailureInADumpFollowsTheLastSeparator) {
    std::string bytes = sequence(100);
    test::Run run = cat("cat /dev/random", {"read:fd=2:when=1:max=20", "read:fd=2:when=2:error=EIO"}, bytes);
    EXPECT_EQ(run.output, session({dump_of(bytes.substr(0, 20)) + "cat read failed: -5\n"}));
    EXPECT_EQ(run.calls("close").size(), 1u);
}

TEST_F(Cat, OtherSpellingsOfADeviceAreCopiedRaw) {
    std::string bytes = "raw bytes\n";
    for (const char* path : {"/dev/../dev/urandom", "//dev/random", "/dev/random/"}) {
        test::Run run = cat(std::string("cat ") + path, {}, bytes);
        // The std::string makes this a comparison of text, not of pointers. The trailing slash
        // asks for a folder, hence -20 (ENOTDIR).
        EXPECT_EQ(run.output, session({path == std::string("/dev/random/") ? "cat open failed: -20\n" : bytes})) << path;
    }
}

TEST_F(Cat, FailuresAreReportedWithTheKernelsResult) {
    root_.file("f", std::string(300, 'y'));
    root_.dir("folder");
    const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
        {"cat", {}, "cat: usage: cat <path>\n"},
        {"cat missing", {}, "cat open failed: -2\n"},
        {"cat f", {"openat:error=EACCES"}, "cat open failed: -13\n"},
        {"cat folder", {}, "cat read failed: -21\n"},
        {"cat f", {"read:fd=2:when=2:error=EIO"}, std::string(256, 'y') + "cat read failed: -5\n"},
    };
    for (const auto& [line, faults, expected] : cases) {
        test::Run run = cat(line, faults);
        EXPECT_EQ(run.output, session({expected})) << line;
        // The number of closes expected comes from the opens that succeeded: none for the usage
        // error or a refused open, one for the folder and for the read that fails after the first
        // 256 bytes.
        size_t opened = 0;
        for (const auto& call : run.calls("openat")) opened += call.ret >= 0;
        EXPECT_EQ(run.calls("close").size(), opened) << line;
    }
}

}  // namespace
