// The console behind descriptors 0 and 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hk {

enum class ConsoleMode { Line, Raw };

// Where console bytes come from: one call is one host read.
class ConsoleSource {
public:
    virtual ~ConsoleSource() = default;
    // > 0 bytes, 0 end of input, < 0 a negated errno; kStopped when the run must end.
    virtual int64_t read(std::span<uint8_t> out) = 0;
    static constexpr int64_t kStopped = INT64_MIN;
};

// Where console bytes go.
class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    // False when the reader has gone (a closed pipe): the console hangs up.
    virtual bool write(std::span<const uint8_t> bytes) = 0;
    // Sends whatever is held back; false as for write.
    virtual bool flush() { return true; }
};

// Reads a host descriptor; waits in short polls so that a stop request
// (timeout, Ctrl-C) is seen while the image waits for input.
class FdSource final : public ConsoleSource {
public:
    FdSource(int fd, const std::atomic<int>& stop) : fd_(fd), stop_(stop) {}
    int64_t read(std::span<uint8_t> out) override;

private:
    int fd_;
    const std::atomic<int>& stop_;
};

// A scripted console: each chunk is what one host read would deliver; a chunk
// longer than a read stays, its rest delivered by the next read.
class ScriptSource final : public ConsoleSource {
public:
    explicit ScriptSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    int64_t read(std::span<uint8_t> out) override;

private:
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    size_t offset_ = 0;
};

// The line end of typed input, echoed by a terminal console only when the next
// output comes, and dropped when that output begins with a carriage return: a
// prompt answered on its own line can then be blanked in place.
struct EchoState {
    bool line_end_pending = false;
};

// Writes a host descriptor. On a terminal every write goes out at once and a form
// feed clears the screen. Otherwise bytes are collected and sent before every
// console read, at the end of the run and past a size threshold: the order of
// bytes is kept, and a pipe costs one host write per command instead of one per
// image write.
class FdSink final : public ConsoleSink {
public:
    FdSink(int fd, bool terminal, EchoState* echo = nullptr) : fd_(fd), terminal_(terminal), echo_(echo) {}
    ~FdSink() override { flush(); }
    bool write(std::span<const uint8_t> bytes) override;
    bool flush() override;

    static constexpr size_t FLUSH_THRESHOLD = 64 * 1024;

private:
    bool write_all(const uint8_t* p, size_t n);
    int fd_;
    bool terminal_;
    EchoState* echo_;
    std::vector<uint8_t> held_;
};

// A terminal on standard input, switched to non-canonical mode without echo
// for the run: hostkernel edits the line (backspace, Ctrl-U, Ctrl-D) and echoes
// it itself, so that the echo of Enter can wait for the next output.
class TerminalSource final : public ConsoleSource {
public:
    TerminalSource(int in, int out, const std::atomic<int>& stop, EchoState& echo);
    ~TerminalSource() override;
    int64_t read(std::span<uint8_t> out) override;

private:
    void echo(const char* bytes, size_t n);
    int64_t take(std::span<uint8_t> out, size_t n);

    int in_, out_;
    FdSource raw_;
    EchoState& echo_;
    bool restore_ = false;
    unsigned char saved_[64];  // the terminal's settings before the run (a struct termios)
    std::string line_;
    std::string ready_;  // a finished line not yet handed over
};

class StringSink final : public ConsoleSink {
public:
    bool write(std::span<const uint8_t> bytes) override {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    std::string text;
};

class Console {
public:
    Console(ConsoleSource& source, ConsoleSink& sink, ConsoleMode mode)
        : source_(source), sink_(sink), mode_(mode) {}

    // Line mode: at most one line and at most out.size() bytes per read, the
    // rest of the line kept for the next read. Raw mode: one host read.
    int64_t read(std::span<uint8_t> out);
    bool write(std::span<const uint8_t> bytes) { return sink_.write(bytes); }
    bool flush() { return sink_.flush(); }
    bool input_ended() const { return ended_; }

private:
    int64_t read_line(std::span<uint8_t> out);
    int64_t serve_pending(std::span<uint8_t> out, size_t limit);

    ConsoleSource& source_;
    ConsoleSink& sink_;
    ConsoleMode mode_;
    std::vector<uint8_t> pending_;
    bool ended_ = false;
};

}  // namespace hk
