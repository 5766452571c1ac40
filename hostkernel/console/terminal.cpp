#include "console/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hk {
namespace {
constexpr char ERASE = 0x7f, BACKSPACE = 0x08, KILL = 0x15, END = 0x04;
constexpr std::string_view LINE_END = "\n";
constexpr std::string_view RUB_OUT = "\b \b";  // back, blank, back: one typed byte gone
}  // namespace

TerminalSource::TerminalSource(int in, int out, const std::atomic<int>& stop, std::shared_ptr<EchoState> echo)
    : in_(in), out_(out), raw_(in, stop), echo_(std::move(echo)) {
    if (tcgetattr(in_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    restore_ = tcsetattr(in_, TCSANOW, &t) == 0;
}

TerminalSource::~TerminalSource() {
    if (restore_) tcsetattr(in_, TCSANOW, &saved_);
    if (echo_->line_end_pending) echo(LINE_END);
}

void TerminalSource::echo(std::string_view bytes) {
    if (echo_->take_line_end()) (void)!::write(out_, LINE_END.data(), LINE_END.size());
    (void)!::write(out_, bytes.data(), bytes.size());
}

int64_t TerminalSource::take(std::span<uint8_t> out, size_t n) {
    n = std::min(n, out.size());
    if (n == 0) return 0;  // an empty span's data() may be null
    std::memcpy(out.data(), ready_.data(), n);
    ready_.erase(0, n);
    return static_cast<int64_t>(n);
}

int64_t TerminalSource::read(std::span<uint8_t> out) {
    while (ready_.empty()) {
        uint8_t byte = 0;
        int64_t n = raw_.read(std::span(&byte, 1));
        if (n <= 0) return n;
        if (!edit(static_cast<char>(byte))) return 0;
    }
    return take(out, ready_.size());
}

bool TerminalSource::edit(char c) {
    switch (c) {
    case '\r':
    case '\n': end_line(); return true;
    case ERASE:
    case BACKSPACE: erase(); return true;
    case KILL: kill_line(); return true;
    case END: return end_input();
    default: insert(c); return true;
    }
}

// Enter: the line is ready, its echoed line end waits for the next output.
void TerminalSource::end_line() {
    ready_ = line_ + "\n";
    line_.clear();
    echo_->line_end_pending = true;
}

// Ctrl-D: hands over the line as it is, or ends the input on an empty line.
bool TerminalSource::end_input() {
    if (line_.empty()) return false;
    ready_.swap(line_);
    return true;
}

void TerminalSource::erase() {
    if (!line_.empty()) rub_out();
}

void TerminalSource::kill_line() {
    while (!line_.empty()) rub_out();
}

void TerminalSource::rub_out() {
    line_.pop_back();
    echo(RUB_OUT);
}

void TerminalSource::insert(char c) {
    line_ += c;
    echo(std::string_view(&c, 1));
}

bool TerminalSink::write(std::span<const uint8_t> bytes) {
    bool line_end = !bytes.empty() && echo_->take_line_end() && bytes[0] != '\r';
    if (line_end && !out_.write(std::span(reinterpret_cast<const uint8_t*>(LINE_END.data()), LINE_END.size())))
        return false;
    return out_.write(bytes);
}

}  // namespace hk
