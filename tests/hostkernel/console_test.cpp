// The console's line discipline, raw mode and hang-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "console/console.h"
#include "harness.h"

namespace {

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
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"0123456789abcdefghi\nnext\n"}, 7, 5),
              (V{"0123456", "789abcd", "efghi\n", "next\n", ""}));
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"he", "lp\nls", "\n"}, 127, 3), (V{"help\n", "ls\n", ""}));
    EXPECT_EQ(reads(hk::ConsoleMode::Line, {"no line end"}, 127, 2), (V{"no line end", ""}));
}

// Input of 'z' that never ends (it gives up after 64 MiB, so that a failure cannot hang).
class Endless final : public hk::ConsoleSource {
public:
    int64_t read(std::span<uint8_t> out) override {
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
    EXPECT_LE(source.reads, 17) << "the console kept reading a line without end";
}

TEST(Console, RawModeGivesWhatOneHostReadGives) {
    EXPECT_EQ(reads(hk::ConsoleMode::Raw, {"help\nls\n", "x"}, 127, 3), (V{"help\nls\n", "x", ""}));
    EXPECT_EQ(reads(hk::ConsoleMode::Raw, {"0123456789"}, 4, 3), (V{"0123", "4567", "89"}));
}

TEST(Console, HangsUpWhenInputHasEndedAndTheImageKeepsReading) {
    test::TempDir root;
    test::Run run = test::run_shell(root.str(), {"help\n"});
    EXPECT_EQ(run.result.outcome, hk::Outcome::HangUp);
    EXPECT_EQ(run.status(), 129);
    auto calls = run.calls("read");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].ret, 0);
    EXPECT_EQ(calls[2].ret, 0);
}

}  // namespace
