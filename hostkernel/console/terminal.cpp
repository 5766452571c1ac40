#include "console/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "console/terminal_guard.h"

namespace hk {
namespace {
constexpr std::string_view LINE_END = "\n";
constexpr std::string_view REDRAW = "\r\x1b[K";  // to the line's start, and blank it
constexpr size_t HOST_READ_SIZE = 4096;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

bool TerminalScreen::send_line_end_before(bool output_begins_with_cr) {
    if (!terminal_guard::line_end_pending().exchange(false) || output_begins_with_cr) return true;
    prompt_.clear();
    prompt_known_ = true;
    return out_.write(bytes_of(LINE_END));
}

bool TerminalScreen::output(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return out_.write(bytes);
    if (!send_line_end_before(bytes[0] == '\r')) return false;
    note_prompt({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return out_.write(bytes);
}

// What follows the last line end, carriage return or form feed of the output.
void TerminalScreen::note_prompt(std::string_view bytes) {
    size_t end = bytes.find_last_of("\n\r\f");
    if (end != std::string_view::npos) {
        prompt_.clear();
        prompt_known_ = true;
        bytes.remove_prefix(end + 1);
    }
    if (!prompt_known_) return;
    if (prompt_.size() + bytes.size() > PROMPT_MAX) {
        prompt_.clear();
        prompt_known_ = false;
        return;
    }
    prompt_ += bytes;
}

void TerminalScreen::echo(std::string_view bytes) {
    if (bytes.empty()) return;
    send_line_end_before(false);
    out_.write(bytes_of(bytes));
}

void TerminalScreen::hold_line_end() { terminal_guard::line_end_pending().store(true); }

void TerminalScreen::redraw(std::string_view typed) {
    send_line_end_before(false);
    std::string line = prompt_known_ ? std::string(REDRAW) + prompt_ : std::string(LINE_END);
    line += typed;
    out_.write(bytes_of(line));
}

std::string_view TerminalScreen::input_prompt() const {
    if (terminal_guard::line_end_pending().load() || !prompt_known_) return {};
    return prompt_;
}

void TerminalScreen::finish() {
    send_line_end_before(false);
    out_.finish();
}

TerminalSource::TerminalSource(int in, const RunEnd& run_end, std::shared_ptr<TerminalScreen> screen)
    : in_(in),
      raw_(in, run_end, [this] { return before_wait(); }),
      screen_(std::move(screen)),
      editor_(EditKeys{}, Console::LINE_MAX_BYTES) {
    taken_ = terminal_guard::take(in_);
    adopt_keys();
}

// Nothing is typed into the editor before: the run reads only in the foreground.
void TerminalSource::adopt_keys() {
    if (keys_adopted_) return;
    const EditKeys* keys = terminal_guard::keys();
    if (!keys) return;
    editor_ = LineEditor(*keys, Console::LINE_MAX_BYTES);
    keys_adopted_ = true;
}

// The terminal's settings back, then the echo of the signal key that ended the
// run, if one did: the screen ends its line after.
void TerminalSource::finish() {
    if (!taken_) return;
    taken_ = false;
    terminal_guard::release();
    adopt_keys();
    if (!keys_adopted_) return;
    const EditKeys& keys = editor_.keys();
    int sig = terminal_guard::key_signal();
    uint8_t key = sig == SIGINT ? keys.interrupt : sig == SIGQUIT ? keys.quit : 0;
    if (key != 0 && keys.echo && keys.echo_control) screen_->echo(control_echo(key));
}

// Lines typed while a debugger held the image stopped end the wait at once; the
// terminal's job control comes first, then the redraw that a continue asked for.
int TerminalSource::before_wait() {
    if (!ready_.empty() || input_ended_) return EAGAIN;
    if (int refused = terminal_guard::stop_in_background()) return refused;
    adopt_keys();
    redraw_if_continued();
    return 0;
}

void TerminalSource::redraw_if_continued() {
    if (terminal_guard::take_redraw()) screen_->redraw(editor_.shown());
}

int64_t TerminalSource::take(std::span<uint8_t> out) {
    std::string& line = ready_.front();
    size_t n = std::min(out.size(), line.size());
    if (n == 0) return 0;  // an empty span's data() may be null
    std::memcpy(out.data(), line.data(), n);
    line.erase(0, n);
    if (line.empty()) ready_.pop_front();
    return static_cast<int64_t>(n);
}

int64_t TerminalSource::read(std::span<uint8_t> out) {
    while (ready_.empty()) {
        if (input_ended_) return 0;
        if (applied_ == typed_.size()) {
            int64_t n = read_typed();
            if (n == -EAGAIN) continue;  // typed while the image was held stopped
            if (n <= 0) return n;
        }
        edit_typed();
    }
    return take(out);
}

// Reads what was typed; while it waits, a stop and continue draws the typed line again.
int64_t TerminalSource::read_typed() {
    char buf[HOST_READ_SIZE];
    terminal_guard::set_reading(true);
    int64_t n = raw_.read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    terminal_guard::set_reading(false);
    if (n > 0) {
        typed_.assign(buf, static_cast<size_t>(n));
        applied_ = 0;
    }
    return n;
}

void TerminalSource::edit_typed() {
    std::string echo;
    LineEditor::Event event = LineEditor::Event::None;
    while (applied_ < typed_.size() && event == LineEditor::Event::None) {
        if (editor_.empty()) editor_.start_after(screen_->input_prompt());
        event = editor_.type(static_cast<uint8_t>(typed_[applied_++]), echo);
    }
    screen_->echo(echo);
    if (event == LineEditor::Event::EndOfInput) input_ended_ = true;
    if (event != LineEditor::Event::Line) return;
    std::string line = editor_.take_line();
    if (!line.ends_with('\n')) screen_->keep_on_line(editor_.shown_of(line));
    else if (editor_.keys().echo) screen_->hold_line_end();
    ready_.push_back(std::move(line));
}

// Only in the foreground, where the terminal is the run's: in the background a
// read would stop the run.
int TerminalSource::input_while_stopped() const {
    return taken_ && !input_ended_ && terminal_guard::applied() ? in_ : -1;
}

// As a terminal in canonical mode echoes keys as they come, whether anyone reads
// or not: every typed byte is applied and echoed now, the lines kept in order.
void TerminalSource::take_while_stopped() {
    adopt_keys();
    char buf[HOST_READ_SIZE];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        input_ended_ = true;  // as the image's own read would find it
        return;
    }
    typed_.erase(0, applied_);
    typed_.append(buf, static_cast<size_t>(n));
    applied_ = 0;
    while (applied_ < typed_.size() && !input_ended_) edit_typed();
}

}  // namespace hk
