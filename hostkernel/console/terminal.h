// The console ends on a terminal: hostkernel edits the typed line (backspace,
// Ctrl-U, Ctrl-D) and echoes it itself, so that the echo of Enter can wait for
// the next output.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"
#include "console/fd_console.h"

namespace hk {

// The line end of typed input, echoed only when the next output comes, and
// dropped when that output begins with a carriage return: a prompt answered on
// its own line can then be blanked in place. Shared by a terminal's two ends.
struct EchoState {
    bool line_end_pending = false;
    // Whether a line end waits to be echoed; after this it no longer waits.
    bool take_line_end() { return std::exchange(line_end_pending, false); }
};

// A terminal on standard input, switched to non-canonical mode without echo
// for the run and given its settings back when this goes.
class TerminalSource final : public ConsoleSource {
public:
    TerminalSource(int in, int out, const std::atomic<int>& stop, std::shared_ptr<EchoState> echo);
    TerminalSource(const TerminalSource&) = delete;
    TerminalSource& operator=(const TerminalSource&) = delete;
    ~TerminalSource() override;
    int64_t read(std::span<uint8_t> out) override;

private:
    // Applies one typed byte to the line: false when it ends the input.
    bool edit(char c);
    void end_line();
    bool end_input();
    void erase();
    void kill_line();
    void insert(char c);
    void rub_out();
    void echo(std::string_view bytes);
    int64_t take(std::span<uint8_t> out, size_t n);

    int in_, out_;
    FdSource raw_;
    std::shared_ptr<EchoState> echo_;
    bool restore_ = false;
    termios saved_{};  // the terminal's settings before the run
    std::string line_;
    std::string ready_;  // a finished line not yet handed over
};

// The terminal on standard output: sends the line end that typed input left
// pending before the next output, unless that output begins with a carriage return.
class TerminalSink final : public ConsoleSink {
public:
    TerminalSink(int out, const std::atomic<int>& stop, std::shared_ptr<EchoState> echo)
        : out_(out, true, stop), echo_(std::move(echo)) {}
    bool write(std::span<const uint8_t> bytes) override;
    bool flush() override { return out_.flush(); }

private:
    FdSink out_;
    std::shared_ptr<EchoState> echo_;
};

}  // namespace hk
