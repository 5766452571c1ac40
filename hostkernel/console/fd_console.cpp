#include "console/fd_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console/terminal_guard.h"

namespace hk {
namespace {
constexpr int POLL_INTERVAL_MS = 100;
constexpr uint8_t FORM_FEED = 12;
constexpr char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
}  // namespace

int64_t FdSource::read(std::span<uint8_t> out) {
    for (;;) {
        if (stop_.load() || !go_on_waiting()) return kStopped;
        if (waiting_) waiting_();
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, POLL_INTERVAL_MS);
        if (r < 0 && errno != EINTR) return -errno;
        if (r <= 0) continue;
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n < 0 ? -errno : n;
    }
}

FdSink::FdSink(int fd, bool terminal, const std::atomic<int>& stop) : fd_(fd), terminal_(terminal), stop_(stop) {
    if (terminal_) terminal_guard::watch_output(fd_);
}

bool FdSink::write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR && !stop_.load()) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool FdSink::write(std::span<const uint8_t> bytes) {
    if (terminal_) return write_to_terminal(bytes);
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return held_.size() < FLUSH_THRESHOLD || flush();
}

bool FdSink::write_to_terminal(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    // A cleared screen has its cursor at the start of the first line.
    uint8_t last = bytes.back();
    terminal_guard::note_output_end(last == '\n' || last == '\r' || last == FORM_FEED);
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != FORM_FEED) continue;
        if (!write_all(bytes.data() + start, i - start)) return false;
        if (!write_all(reinterpret_cast<const uint8_t*>(CLEAR_SCREEN), sizeof CLEAR_SCREEN - 1)) return false;
        start = i + 1;
    }
    return write_all(bytes.data() + start, bytes.size() - start);
}

void FdSink::finish() {
    flush();
    if (terminal_) terminal_guard::end_on_fresh_line();
}

bool FdSink::flush() {
    if (held_.empty()) return true;
    bool ok = write_all(held_.data(), held_.size());
    held_.clear();
    return ok;
}

}  // namespace hk
