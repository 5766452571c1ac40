// The console ends on a terminal: hostkernel edits the typed line with the
// terminal's own keys and echoes it itself (see LineEditor), so that the echo of
// Enter can wait for the next output and what is shown is what the image gets.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/fd_console.h"
#include "console/line_editor.h"

namespace hk {

// The screen that the image's output and the echo of typed input share. The line
// end of typed input is echoed only when the next output comes, and dropped when
// that output begins with a carriage return: a prompt answered on its own line
// can then be blanked in place. It keeps the output since the last line end (the
// prompt), to draw the typed line again after a stop.
class TerminalScreen {
public:
    TerminalScreen(int out, const std::atomic<int>& end_reason) : out_(out, true, end_reason) {}
    bool output(std::span<const uint8_t> bytes);
    void echo(std::string_view bytes);
    void hold_line_end();
    // Typed input handed over without a line end stays on the line, before what is
    // typed next: shown is how it was echoed.
    void keep_on_line(std::string_view shown) { note_prompt(shown); }
    // Draws the prompt and the typed line again, in place.
    void redraw(std::string_view typed);
    // The output that typed input follows on its line: empty after a line end, and
    // when it outgrew PROMPT_MAX.
    std::string_view input_prompt() const;
    bool flush() { return out_.flush(); }
    void finish();

    static constexpr size_t PROMPT_MAX = 4096;

private:
    bool send_line_end_before(bool output_begins_with_cr);
    void note_prompt(std::string_view bytes);

    FdSink out_;
    std::string prompt_;
    bool prompt_known_ = true;  // false once the prompt outgrew PROMPT_MAX
};

// A terminal on standard input, switched to non-canonical mode without echo for
// the run while it is in the terminal's foreground (its signal keys stay the
// terminal's) and given its settings back when the run is over, however it ends.
// Typed keys are edited and echoed as the image reads them, and, while a debugger
// holds the image stopped, as they come; each finished line waits for a read.
class TerminalSource final : public ConsoleSource {
public:
    // Takes the terminal (in the background: once in the foreground, where its
    // settings and edit keys are read then); taken() says whether it could.
    TerminalSource(int in, const RunEnd& run_end, std::shared_ptr<TerminalScreen> screen);
    TerminalSource(const TerminalSource&) = delete;
    TerminalSource& operator=(const TerminalSource&) = delete;
    ~TerminalSource() override { finish(); }
    bool taken() const { return taken_; }
    int64_t read(std::span<uint8_t> out) override;
    bool hands_over_lines() const override { return true; }
    void finish() override;
    void set_pause(std::function<bool()> pause, const Wakeup* asked) override {
        raw_.set_pause(std::move(pause), asked);
    }
    int input_while_stopped() const override;
    void take_while_stopped() override;

private:
    int64_t read_typed();
    int before_wait();
    void redraw_if_continued();
    // The terminal's edit keys, once it was first taken in the foreground.
    void adopt_keys();
    // Applies typed bytes until a line is ready or input ends.
    void edit_typed();
    int64_t take(std::span<uint8_t> out);

    int in_;
    FdSource raw_;
    std::shared_ptr<TerminalScreen> screen_;
    LineEditor editor_;
    bool taken_ = false;
    bool keys_adopted_ = false;
    std::string typed_;  // read from the terminal, not yet applied
    size_t applied_ = 0;
    std::deque<std::string> ready_;  // finished lines not yet handed over, the first maybe in part
    bool input_ended_ = false;       // after the lines ready
};

// The terminal on standard output.
class TerminalSink final : public ConsoleSink {
public:
    explicit TerminalSink(std::shared_ptr<TerminalScreen> screen) : screen_(std::move(screen)) {}
    bool write(std::span<const uint8_t> bytes) override { return screen_->output(bytes); }
    bool flush() override { return screen_->flush(); }
    void finish() override { screen_->finish(); }

private:
    std::shared_ptr<TerminalScreen> screen_;
};

}  // namespace hk
