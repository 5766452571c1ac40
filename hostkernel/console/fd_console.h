// The console ends on host descriptors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "console/console.h"
#include "run_end.h"

namespace hk {

// Reads a host descriptor; its wait for input ends when the run ends (timeout,
// Ctrl-C), and, while a debugger's pause is set, when the pause is asked for
// (an interrupt from the debugger). waiting,
// if given, runs before every wait, and after a stop and continue (SIGCONT) has
// woken one: SIGCONT is held off between the two, so that none goes unseen. An
// errno that it returns instead of 0 ends the wait so: EINTR to go around again,
// any other as the read's error; EAGAIN so says that lines are ready without a
// read (typed while a debugger held the image): the caller goes round for them.
class FdSource final : public ConsoleSource {
public:
    FdSource(int fd, const RunEnd& run_end, std::function<int()> waiting = {})
        : fd_(fd), run_end_(run_end), waiting_(std::move(waiting)) {}
    int64_t read(std::span<uint8_t> out) override;
    void set_pause(std::function<bool()> pause, const Wakeup* asked) override;

private:
    int wait_for_input();

    int fd_;
    const RunEnd& run_end_;
    std::function<int()> waiting_;
    const Wakeup* pause_asked_ = nullptr;
};

// Writes a host descriptor. On a terminal every write goes out at once and a form
// feed clears the screen. Otherwise bytes are collected and sent before every
// console read, at the end of the run and past a size threshold: the order of
// bytes is kept, and a pipe costs one host write per command instead of one per
// image write. A write that the run's end interrupts is given up. A run that
// ends with the cursor in mid-line on a terminal ends that line.
class FdSink final : public ConsoleSink {
public:
    FdSink(int fd, bool terminal, const std::atomic<int>& end_reason);
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    ~FdSink() override { flush(); }
    bool write(std::span<const uint8_t> bytes) override;
    bool flush() override;
    void finish() override;

    static constexpr size_t FLUSH_THRESHOLD = 64 * 1024;

private:
    bool write_to_terminal(std::span<const uint8_t> bytes);
    bool write_all(std::span<const uint8_t> bytes);

    int fd_;
    bool terminal_;
    const std::atomic<int>& end_reason_;
    std::vector<uint8_t> held_;
};

}  // namespace hk
