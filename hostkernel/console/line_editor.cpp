#include "console/line_editor.h"

#include <utility>

namespace hk {
namespace {

constexpr uint8_t DEL = 0x7f;
constexpr size_t TAB_STOP = 8;
constexpr std::string_view RUB_OUT = "\b \b";  // back, blank, back: one column gone

bool is_control(uint8_t byte) { return (byte < 0x20 && byte != '\t') || byte == DEL; }
bool is_continuation(uint8_t byte) { return (byte & 0xc0) == 0x80; }
// What word erase keeps together: letters, digits, underscores and every non-ASCII character.
bool is_word(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           byte == '_' || byte >= 0x80;
}
bool is_key(uint8_t byte, uint8_t key) { return key != 0 && byte == key; }
size_t next_tab_stop(size_t column) { return column + TAB_STOP - column % TAB_STOP; }

}  // namespace

EditKeys edit_keys(const termios& settings) {
    const bool extended = settings.c_lflag & IEXTEN;  // word erase, literal-next and VEOL2 need it, as in Linux
    EditKeys keys;
    keys.erase = settings.c_cc[VERASE];
    keys.kill = settings.c_cc[VKILL];
    keys.word_erase = extended ? settings.c_cc[VWERASE] : 0;
    keys.end_of_input = settings.c_cc[VEOF];
    keys.literal_next = extended ? settings.c_cc[VLNEXT] : 0;
    keys.end_of_line = settings.c_cc[VEOL];
    keys.end_of_line2 = extended ? settings.c_cc[VEOL2] : 0;
    keys.interrupt = settings.c_cc[VINTR];
    keys.quit = settings.c_cc[VQUIT];
    keys.suspend = settings.c_cc[VSUSP];
    keys.echo = settings.c_lflag & ECHO;
    keys.echo_control = settings.c_lflag & ECHOCTL;
    return keys;
}

std::string control_echo(uint8_t byte) { return {'^', static_cast<char>(byte ^ 0x40)}; }

size_t columns_of(std::string_view text) {
    size_t column = 0;
    for (char c : text) {
        auto byte = static_cast<uint8_t>(c);
        if (byte == '\t') column = next_tab_stop(column);
        else if (byte == '\b') column -= column > 0;
        else if (byte == '\r' || byte == '\n') column = 0;
        else if (!is_control(byte) && !is_continuation(byte)) column++;
    }
    return column;
}

LineEditor::LineEditor(EditKeys keys, size_t limit) : keys_(keys), limit_(limit) {}

LineEditor::Event LineEditor::type(uint8_t byte, std::string& echo) {
    if (std::exchange(quote_next_, false)) return insert(byte, echo);
    if (is_key(byte, keys_.erase)) {
        erase_character(echo);
    } else if (is_key(byte, keys_.kill)) {
        erase_line(echo);
    } else if (is_key(byte, keys_.word_erase)) {
        erase_word(echo);
    } else if (is_key(byte, keys_.literal_next)) {
        quote_next_ = true;
        if (keys_.echo && keys_.echo_control) echo += "^\b";  // a caret that the quoted byte overwrites
    } else if (byte == '\n') {
        return hand_over("\n");  // its echo is the caller's: it waits for the next output
    } else if (is_key(byte, keys_.end_of_input)) {
        return line_.empty() ? Event::EndOfInput : hand_over("");
    } else if (is_key(byte, keys_.end_of_line) || is_key(byte, keys_.end_of_line2)) {
        append(byte, echo);
        return hand_over("");
    } else {
        return insert(byte, echo);
    }
    return Event::None;
}

void LineEditor::append(uint8_t byte, std::string& echo) {
    line_ += static_cast<char>(byte);
    if (keys_.echo) echo += shown_as(byte);
}

// A line at the limit is handed over as a piece, as from a pipe, but never in the
// middle of a UTF-8 character: what erase then takes is what was shown.
LineEditor::Event LineEditor::insert(uint8_t byte, std::string& echo) {
    append(byte, echo);
    if (line_.size() < limit_) return Event::None;
    size_t start = last_character_start();
    if (start == 0 || character_complete(start)) return hand_over("");
    std::string rest = line_.substr(start);
    line_.resize(start);
    hand_over("");
    line_ = std::move(rest);
    return Event::Line;
}

// Whether the UTF-8 sequence that starts at start has all its bytes.
bool LineEditor::character_complete(size_t start) const {
    auto lead = static_cast<uint8_t>(line_[start]);
    size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return line_.size() - start >= length;
}

std::string LineEditor::shown_as(uint8_t byte) const {
    if (is_control(byte) && keys_.echo_control) return control_echo(byte);
    return {static_cast<char>(byte)};
}

LineEditor::Event LineEditor::hand_over(std::string_view end) {
    ready_ = line_;
    ready_ += end;
    line_.clear();
    return Event::Line;
}

std::string LineEditor::take_line() { return std::exchange(ready_, {}); }

std::string LineEditor::shown() const { return shown_of(line_); }

std::string LineEditor::shown_of(std::string_view bytes) const {
    std::string echo;
    if (keys_.echo)
        for (char c : bytes) echo += shown_as(static_cast<uint8_t>(c));
    return echo;
}

size_t LineEditor::last_character_start() const {
    size_t i = line_.size() - 1;
    while (i > 0 && is_continuation(static_cast<uint8_t>(line_[i]))) i--;
    return i;
}

size_t LineEditor::width_of(uint8_t byte, size_t column) const {
    if (byte == '\t') return next_tab_stop(column) - column;
    if (is_control(byte)) return keys_.echo_control ? 2 : 0;
    return is_continuation(byte) ? 0 : 1;
}

size_t LineEditor::column_at(size_t end) const {
    size_t column = start_column_;
    for (size_t i = 0; i < end; i++) column += width_of(static_cast<uint8_t>(line_[i]), column);
    return column;
}

// One character, UTF-8 sequence and all; a tab is backed over, anything else blanked.
void LineEditor::erase_character(std::string& echo) {
    if (line_.empty()) return;
    size_t start = last_character_start();
    size_t width = column_at(line_.size()) - column_at(start);
    bool tab = line_[start] == '\t';
    line_.resize(start);
    if (!keys_.echo) return;
    for (size_t i = 0; i < width; i++) echo += tab ? std::string_view("\b") : RUB_OUT;
}

// Back over what is not a word, then over the word itself, as Linux does.
void LineEditor::erase_word(std::string& echo) {
    bool seen_word = false;
    while (!line_.empty()) {
        bool word = is_word(static_cast<uint8_t>(line_[last_character_start()]));
        if (!word && seen_word) break;
        seen_word = seen_word || word;
        erase_character(echo);
    }
}

void LineEditor::erase_line(std::string& echo) {
    while (!line_.empty()) erase_character(echo);
}

}  // namespace hk
