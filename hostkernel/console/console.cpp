#include "console/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hk {
namespace {
constexpr int POLL_INTERVAL_MS = 100;
constexpr size_t HOST_READ_SIZE = 4096;
constexpr size_t LINE_MAX_BYTES = 64 * 1024;
constexpr char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
}  // namespace

int64_t FdSource::read(std::span<uint8_t> out) {
    for (;;) {
        if (stop_.load()) return kStopped;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, POLL_INTERVAL_MS);
        if (r < 0 && errno != EINTR) return -errno;
        if (r <= 0) continue;
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n < 0 ? -errno : n;
    }
}

int64_t ScriptSource::read(std::span<uint8_t> out) {
    while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) {
        next_++;
        offset_ = 0;
    }
    if (next_ == chunks_.size()) return 0;
    const std::string& chunk = chunks_[next_];
    size_t n = std::min(out.size(), chunk.size() - offset_);
    std::memcpy(out.data(), chunk.data() + offset_, n);
    offset_ += n;
    return static_cast<int64_t>(n);
}

bool FdSink::write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool FdSink::write(std::span<const uint8_t> bytes) {
    if (echo_ && echo_->line_end_pending && !bytes.empty()) {
        echo_->line_end_pending = false;
        if (bytes[0] != '\r' && !write_all(reinterpret_cast<const uint8_t*>("\n"), 1)) return false;
    }
    if (!terminal_) {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        return held_.size() < FLUSH_THRESHOLD || flush();
    }
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != 12) continue;
        if (!write_all(bytes.data() + start, i - start)) return false;
        if (!write_all(reinterpret_cast<const uint8_t*>(CLEAR_SCREEN), sizeof CLEAR_SCREEN - 1)) return false;
        start = i + 1;
    }
    return write_all(bytes.data() + start, bytes.size() - start);
}

static_assert(sizeof(termios) <= 64, "saved terminal settings fit");

TerminalSource::TerminalSource(int in, int out, const std::atomic<int>& stop, EchoState& echo)
    : in_(in), out_(out), raw_(in, stop), echo_(echo) {
    termios t{};
    if (tcgetattr(in_, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    restore_ = tcsetattr(in_, TCSANOW, &t) == 0;
}

TerminalSource::~TerminalSource() {
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    if (restore_) tcsetattr(in_, TCSANOW, &t);
    if (echo_.line_end_pending) echo("\n", 1);
}

void TerminalSource::echo(const char* bytes, size_t n) {
    if (echo_.line_end_pending) {
        echo_.line_end_pending = false;
        (void)!::write(out_, "\n", 1);
    }
    (void)!::write(out_, bytes, n);
}

int64_t TerminalSource::take(std::span<uint8_t> out, size_t n) {
    n = std::min(n, out.size());
    std::memcpy(out.data(), ready_.data(), n);
    ready_.erase(0, n);
    return static_cast<int64_t>(n);
}

int64_t TerminalSource::read(std::span<uint8_t> out) {
    constexpr char ERASE = 0x7f, BACKSPACE = 0x08, KILL = 0x15, END = 0x04;
    while (ready_.empty()) {
        uint8_t byte = 0;
        int64_t n = raw_.read(std::span(&byte, 1));
        if (n <= 0) return n;
        char c = static_cast<char>(byte);
        if (c == '\r' || c == '\n') {
            ready_ = line_ + "\n";
            line_.clear();
            echo_.line_end_pending = true;
        } else if (c == ERASE || c == BACKSPACE) {
            if (!line_.empty()) {
                line_.pop_back();
                echo("\b \b", 3);
            }
        } else if (c == KILL) {
            for (; !line_.empty(); line_.pop_back()) echo("\b \b", 3);
        } else if (c == END) {
            if (line_.empty()) return 0;
            ready_.swap(line_);
        } else {
            line_ += c;
            echo(&c, 1);
        }
    }
    return take(out, ready_.size());
}

bool FdSink::flush() {
    if (held_.empty()) return true;
    bool ok = write_all(held_.data(), held_.size());
    held_.clear();
    return ok;
}

int64_t Console::read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    if (mode_ == ConsoleMode::Line) return read_line(out);
    if (ended_) return 0;
    int64_t n = source_.read(out);
    if (n == 0) ended_ = true;
    return n;
}

int64_t Console::serve_pending(std::span<uint8_t> out, size_t limit) {
    size_t n = std::min(out.size(), limit);
    std::memcpy(out.data(), pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return static_cast<int64_t>(n);
}

int64_t Console::read_line(std::span<uint8_t> out) {
    for (;;) {
        auto newline = std::find(pending_.begin(), pending_.end(), '\n');
        if (newline != pending_.end()) return serve_pending(out, static_cast<size_t>(newline - pending_.begin()) + 1);
        // A line that never ends is handed over in pieces, as a terminal's line limit would.
        if (ended_ || pending_.size() >= LINE_MAX_BYTES) return serve_pending(out, pending_.size());
        uint8_t chunk[HOST_READ_SIZE];
        int64_t n = source_.read(chunk);
        if (n == ConsoleSource::kStopped || n < 0) return n;
        if (n == 0) {
            ended_ = true;
            continue;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
    }
}

}  // namespace hk
