/*
 * Moves console bytes to and from host descriptors, with waits that the run's end can interrupt. A
 * read loops: it checks whether to go on, waits until there is input or something else wakes it,
 * then reads or goes round again. A write goes straight out to a terminal, or collects in held_
 * until flush() sends it.
 */
#include "console/fd_console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console/terminal_guard.h"
#include "host/write_all.h"

namespace hk {
namespace {
constexpr uint8_t FORM_FEED = 12;
constexpr uint8_t CLEAR_SCREEN[] = {0x1b, '[', 'H', 0x1b, '[', '2', 'J'};  // cursor home, erase all
}  // namespace

void FdSource::set_pause(std::function<bool()> pause, const Wakeup* asked) {
    // Tested before pause is moved from below; an empty pause drops asked, so no wait wakes for
    // it.
    pause_asked_ = pause ? asked : nullptr;
    ConsoleSource::set_pause(std::move(pause), asked);
}

// Whether the descriptor has input: 1, 0 when something else ended the wait, or
// -1 with errno.
int FdSource::wait_for_input() {
    pollfd input[] = {{fd_, POLLIN, 0}};
    if (!waiting_) {
        int ready = wait_woken(input, {&run_end_.wakeup(), pause_asked_}, -1);
        return ready < 0 ? -1 : input[0].revents != 0;
    }
    // SIGCONT is held from the redraw check to the wait, which lets it in: a
    // continue between the two is not missed.
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &held, &old);
    int refused = waiting_();
    int ready = refused ? -1 : wait_woken(input, {&run_end_.wakeup(), pause_asked_}, -1, &old);
    // Kept over the restoring of the mask, where a pending SIGCONT handler may run and change
    // errno.
    int error = refused ? refused : errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return ready < 0 ? -1 : input[0].revents != 0;
}

int64_t FdSource::read(std::span<uint8_t> out) {
    for (;;) {
        if (run_end_.load() || !go_on_waiting()) return kRunEnded;
        int ready = wait_for_input();
        // EAGAIN from waiting_ leaves here as -EAGAIN, while one from the host read below goes
        // round again.
        if (ready < 0 && errno != EINTR) return -errno;
        if (ready <= 0) continue;
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n < 0 ? -errno : n;
    }
}

FdSink::FdSink(int fd, bool terminal, const std::atomic<int>& end_reason)
    : fd_(fd), terminal_(terminal), end_reason_(end_reason) {
    if (terminal_) terminal_guard::watch_output(fd_);
}

bool FdSink::write_all(std::span<const uint8_t> bytes) {
    return hk::write_all(fd_, bytes, &end_reason_) == bytes.size();
}

bool FdSink::write(std::span<const uint8_t> bytes) {
    if (terminal_) return write_to_terminal(bytes);
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    // 65,535 held bytes stay and one more sends them all, so true may only mean that the bytes are
    // held.
    return held_.size() < FLUSH_THRESHOLD || flush();
}

bool FdSink::write_to_terminal(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    // A cleared screen has its cursor at the start of the first line.
    uint8_t last = bytes.back();
    terminal_guard::note_output_end(last == '\n' || last == '\r' || last == FORM_FEED);
    size_t start = 0;
    // For "ab\fcd" this sends "ab" and the clear sequence; "cd" follows after the loop.
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != FORM_FEED) continue;
        if (!write_all(bytes.subspan(start, i - start)) || !write_all(CLEAR_SCREEN)) return false;
        start = i + 1;
    }
    return write_all(bytes.subspan(start));
}

void FdSink::finish() {
    flush();
    if (terminal_) terminal_guard::end_on_fresh_line();
}

bool FdSink::flush() {
    if (held_.empty()) return true;
    bool ok = write_all(held_);
    // Dropped even when the write failed: the bytes are not sent again.
    held_.clear();
    return ok;
}

}  // namespace hk
