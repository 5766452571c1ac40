// The console behind descriptors 0 and 1: its two ends and the line discipline
// between them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace hk {

class Wakeup;

enum class ConsoleMode { Line, Raw };

// Where console bytes come from: one call is one host read.
class ConsoleSource {
public:
    virtual ~ConsoleSource() = default;
    // > 0 bytes, 0 end of input, < 0 a negated errno; kRunEnded when the run has ended, cutting the read off.
    virtual int64_t read(std::span<uint8_t> out) = 0;
    // Whether each read gives at most one line, or a piece of one that is to be
    // handed over as it is, the rest kept for the next read (a terminal that edits
    // the line itself).
    virtual bool hands_over_lines() const { return false; }
    // The run is over: a terminal gets its settings back.
    virtual void finish() {}
    // Run by a read that waits for input, before each wait: a debugger's chance to
    // stop the image in its request. A pause that returns false (the debugger
    // ended the run) cuts the read off as kRunEnded. Empty: none. asked, where
    // given, is raised when the pause has something to do: a wait ends then too.
    virtual void set_pause(std::function<bool()> pause, const Wakeup* asked) {
        (void)asked;
        pause_ = std::move(pause);
    }
    // While a debugger holds the image stopped: the descriptor whose input the
    // source takes meanwhile (-1: none), and the taking, once it has some. A
    // terminal edits and echoes typed keys then, as in canonical mode.
    virtual int input_while_stopped() const { return -1; }
    virtual void take_while_stopped() {}
    static constexpr int64_t kRunEnded = INT64_MIN;

protected:
    bool go_on_waiting() const { return !pause_ || pause_(); }

private:
    std::function<bool()> pause_;
};

// Where console bytes go.
class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    // False when the reader has gone (a closed pipe): the console hangs up.
    virtual bool write(std::span<const uint8_t> bytes) = 0;
    // Sends whatever is held back; false as for write.
    virtual bool flush() { return true; }
    // The run is over: sends what is held back, and on a terminal ends the last
    // line so that what comes next starts on its own.
    virtual void finish() { flush(); }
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

// Collects everything written, for a caller to look at.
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
    // The longest line handed over whole: a longer one goes in pieces, as a
    // terminal's line limit would.
    static constexpr size_t LINE_MAX_BYTES = 64 * 1024;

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
