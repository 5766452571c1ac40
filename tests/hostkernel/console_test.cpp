// The console's line discipline, raw mode and hang-up.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "console/console.h"
#include "console/terminal.h"
#include "harness.h"

namespace {

// Runs the chunks through a fresh console and returns what `times` reads of at most `count` bytes
// gave, in order. A negative result becomes "error" and the end of input an empty string, so one
// expected list covers data, piece sizes and the end.
std::vector<std::string> reads(hk::ConsoleMode mode, std::vector<std::string> chunks, size_t count, size_t times) {
    hk::ScriptSource source(std::move(chunks));
    hk::StringSink sink;
    hk::Console console(source, sink, mode);
    std::vector<std::string> out;
    for (size_t i = 0; i < times; i++) {
        std::string buf(count, '\0');
        int64_t n = console.read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        out.push_back(n < 0 ? "error" : buf.substr(0, static_cast<size_t>(n)));
    }
    return out;
}

using V = std::vector<std::string>;

TEST(Console, LineModeHandsOutOneLineAtATimeInPiecesOfTheCountAsked) {
    // The first line is 20 bytes with its end, so reads of 7 give 7, 7 and 6: the third stops at
    // the line end although "next" is already there.
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"0123456789abcdefghi\nnext\n"}, 7, 5),
              (V{"0123456", "789abcd", "efghi\n", "next\n", ""}));
    // A line may span chunks: "he" waits for "lp\n", and the "ls" left over waits for the "\n" of
    // the next chunk.
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"he", "lp\nls", "\n"}, 127, 3), (V{"help\n", "ls\n", ""}));
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"no line end"}, 127, 2), (V{"no line end", ""}));
}

// Input of 'z' that never ends (it gives up after 64 MiB, so that a failure cannot hang).
class Endless final : public hk::ConsoleSource {
public:
    int64_t read(std::span<uint8_t> out) override {
        // The cap counts reads, not bytes: 16384 reads make 64 MiB when each asks for 4096 bytes.
        if (++reads > 16384) return 0;
        std::fill(out.begin(), out.end(), 'z');
        return static_cast<int64_t>(out.size());
    }
    int reads = 0;
};

TEST(Console, ALineThatNeverEndsIsHandedOverInPieces) {
    Endless source;
    hk::StringSink sink;
    hk::Console console(source, sink, hk::ConsoleMode::Line);
    uint8_t buf[127];
    for (int i = 0; i < 3; i++) EXPECT_EQ(console.read(buf), 127);
    EXPECT_EQ(buf[126], 'z');
    // The count covers all three console reads together; a console that waited for a line end
    // would go on to the source's cap.
    EXPECT_LE(source.reads, 17) << "the console kept reading a line without end";
}

TEST(Console, RawModeGivesWhatOneHostReadGives) {
    EXPECT_EQ(reads(hk::ConsoleMode::Raw, {"help\nls\n", "x"}, 127, 3), (V{"help\nls\n", "x", ""}));
    // A read does not wait to fill the buffer: ten bytes in fours come as 4, 4 and 2.
    EXPECT_EQ(reads(hk::ConsoleMode::Raw, {"0123456789"}, 4, 3), (V{"0123", "4567", "89"}));
}

TEST(Console, HangsUpWhenInputHasEndedAndTheImageKeepsReading) {
    test::TempDir root;
    test::Run run = test::run_shell(root.str(), {"help\n"});
    EXPECT_EQ(run.result.outcome, hk::Outcome::HangUp);
    // 129 is 128 + SIGHUP (1).
    EXPECT_EQ(run.status(), 129);
    auto calls = run.calls("read");
    // The first read takes the line and the next two get 0, so a single end of input does not yet
    // hang up the run.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].ret, 0);
    EXPECT_EQ(calls[2].ret, 0);
}

// A pseudo-terminal: the master end plays the user, the slave end is hostkernel's.
class Pty {
public:
    // The slave opens only after grantpt and unlockpt. If a step fails it stays -1, which the
    // tests check before they go on. O_NOCTTY keeps the terminal from becoming the test's
    // controlling one.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    int master = -1, slave = -1;
};

// Compares field by field, so padding and the fields not named here cannot make two settings
// differ.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(TerminalConsole, ALineTypedWithoutEndGoesInPiecesAndTheTerminalGetsItsSettingsBack) {
    Pty pty;
    ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    hk::RunEnd run_end;
    auto screen = std::make_shared<hk::TerminalScreen>(pty.slave, run_end.reason());
    hk::TerminalSource source(pty.slave, run_end, screen);
    ASSERT_TRUE(source.taken());
    hk::TerminalSink sink(screen);
    hk::Console console(source, sink, hk::ConsoleMode::Line);

    constexpr size_t TYPED = 1024 * 1024;
    // Typing needs its own thread: a terminal holds far less than 1 MiB of unread input, so a
    // write from the reading thread would block before the console reads.
    std::thread user([&] {
        std::string line(TYPED, 'z');
        line += '\n';
        for (size_t done = 0; done < line.size();) {
            ssize_t n = write(pty.master, line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    });
    std::thread screen_reader([&] {  // the echo must go somewhere, or it fills the terminal
        char buf[4096];
        while (read(pty.master, buf, sizeof buf) > 0) {}
    });

    std::vector<size_t> pieces;
    // The buffer must hold at least LINE_MAX_BYTES, or its size and not the console's limit would
    // set the pieces.
    std::string buf(256 * 1024, '\0');
    size_t total = 0;
    // Stops at TYPED + 1 bytes, the line end included; one more read would wait for input that
    // nobody types.
    while (total <= TYPED) {
        int64_t n = console.read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        ASSERT_GT(n, 0);
        pieces.push_back(static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    user.join();
    // Holds only while LINE_MAX_BYTES divides TYPED evenly: the full pieces, plus one for the line
    // end.
    EXPECT_EQ(pieces.size(), TYPED / hk::Console::LINE_MAX_BYTES + 1);
    EXPECT_EQ(pieces.front(), hk::Console::LINE_MAX_BYTES);
    EXPECT_EQ(pieces.back(), 1u) << "the line end comes alone, after the last full piece";
    EXPECT_EQ(buf[0], '\n');

    source.finish();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    sink.finish();
    close(pty.slave);  // ends the screen reader
    // Keeps the destructor from closing the same number again.
    pty.slave = -1;
    screen_reader.join();
}

// The echo that reached the terminal so far.
std::string screen_bytes(int master) {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // Returns once 100 ms pass without output. The bytes are consumed, so a later call sees only
    // what came after.
    while (poll(&p, 1, 100) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A terminal source and its screen on a pseudo-terminal.
struct PtyTerminal {
    // Members are initialised in this order, and screen and source use pty.slave and run_end, so
    // those two must stay first.
    Pty pty;
    hk::RunEnd run_end;
    std::shared_ptr<hk::TerminalScreen> screen = std::make_shared<hk::TerminalScreen>(pty.slave, run_end.reason());
    hk::TerminalSource source{pty.slave, run_end, screen};
};

// Ctrl-D in mid-line hands the line over without its end: it stays on the screen,
// and a tab typed after it is erased back to the column it began at.
TEST(TerminalConsole, ALineHandedOverWithoutItsEndStaysOnTheScreenLine) {
    PtyTerminal t;
    auto& [pty, run_end, screen, source] = t;
    ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
    ASSERT_TRUE(source.taken());
    uint8_t buf[64];
    ASSERT_EQ(write(pty.master, "ab\x04", 3), 3);
    ASSERT_EQ(source.read(buf), 2);
    // The erase (\x7f) removes the tab, so only the line end is left to read.
    ASSERT_EQ(write(pty.master, "\t\x7f\n", 3), 3);
    ASSERT_EQ(source.read(buf), 1);
    EXPECT_EQ(buf[0], '\n');
    // Six backspaces go from column 8 back to 2. The line end typed last is not among the bytes
    // expected here.
    EXPECT_EQ(screen_bytes(pty.master), "ab\t\b\b\b\b\b\b") << "the tab went from column 2 to 8";
    source.finish();
}

// A combining accent typed first was drawn on the prompt's last character: erasing
// it writes that character again.
TEST(TerminalConsole, ErasingAnAccentAtTheLinesStartWritesThePromptsLastCharacterAgain) {
    PtyTerminal t;
    auto& [pty, run_end, screen, source] = t;
    ASSERT_GE(pty.slave, 0) << "no pseudo-terminal";
    ASSERT_TRUE(source.taken());
    // The \r makes "$>" overwrite the start of "old", so the character before the cursor is '>'.
    const std::string prompt = "old\r$>";
    ASSERT_TRUE(screen->output({reinterpret_cast<const uint8_t*>(prompt.data()), prompt.size()}));
    EXPECT_TRUE(screen_bytes(pty.master).ends_with(prompt));  // after a line end left pending before, if any
    // The accent is two bytes of UTF-8 (U+0301), and one erase must remove both for the read to
    // give just the line end.
    ASSERT_EQ(write(pty.master, "\xcc\x81\x7f\n", 4), 4);
    uint8_t buf[64];
    ASSERT_EQ(source.read(buf), 1);
    // The accent's echo, then a step back onto '>' and '>' written afresh without the accent.
    EXPECT_EQ(screen_bytes(pty.master), "\xcc\x81\b>");
    source.finish();
}

}  // namespace
