#include "console/line_editor.h"

#include <optional>
#include <utility>

#include "console/char_width.h"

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

// The bytes of the UTF-8 sequence that lead begins (1 for ASCII and any byte that begins none).
size_t sequence_length(uint8_t lead) { return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1; }

// Where the character that begins at start ends: after its continuation bytes.
size_t character_end(std::string_view text, size_t start) {
    size_t end = start + 1;
    while (end < text.size() && is_continuation(static_cast<uint8_t>(text[end]))) end++;
    return end;
}

// Where the character that ends at end begins: back over its continuation bytes.
size_t character_start_before(std::string_view text, size_t end) {
    size_t i = end - 1;
    while (i > 0 && is_continuation(static_cast<uint8_t>(text[i]))) i--;
    return i;
}

// The code point of a whole multi-byte sequence, if it is valid UTF-8: no overlong
// form, no surrogate, nothing past U+10FFFF.
std::optional<char32_t> decode(std::string_view sequence) {
    constexpr char32_t LEAD_BITS[] = {0, 0, 0x1f, 0x0f, 0x07};
    constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const size_t length = sequence.size();
    if (static_cast<uint8_t>(sequence[0]) >= 0xf8) return std::nullopt;  // begins no sequence
    char32_t cp = static_cast<uint8_t>(sequence[0]) & LEAD_BITS[length];
    for (size_t i = 1; i < length; i++) {
        auto byte = static_cast<uint8_t>(sequence[i]);
        if (!is_continuation(byte)) return std::nullopt;
        cp = cp << 6 | (byte & 0x3f);
    }
    if (cp < SMALLEST[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return cp;
}

// The columns of a printable character: a lead byte and the continuation bytes after
// it. A sequence that does not decode counts one column for its lead byte, stray
// continuation bytes none.
size_t printable_columns(std::string_view character) {
    auto lead = static_cast<uint8_t>(character[0]);
    if (is_continuation(lead)) return 0;
    const size_t length = sequence_length(lead);
    if (length == 1 || character.size() < length) return 1;
    std::optional<char32_t> cp = decode(character.substr(0, length));
    return cp ? char_width(*cp) : 1;
}

// Where the character begins that the zero-width characters at the end of text
// were drawn on: the last one with columns, a tab or a control byte; npos where
// text has none.
size_t joined_start(std::string_view text) {
    for (size_t end = text.size(); end > 0;) {
        size_t start = character_start_before(text, end);
        auto byte = static_cast<uint8_t>(text[start]);
        if (byte == '\t' || is_control(byte) || printable_columns(text.substr(start, end - start)) > 0) return start;
        end = start;
    }
    return std::string_view::npos;
}

// The end of a prompt from its last character with columns or tab on, where the
// prompt holds no other control byte: an escape sequence or a backspace leaves
// unknown what its last cells show.
std::string_view prompt_tail(std::string_view prompt) {
    for (char c : prompt)
        if (is_control(static_cast<uint8_t>(c))) return {};
    size_t start = joined_start(prompt);
    return start == std::string_view::npos ? std::string_view() : prompt.substr(start);
}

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
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<uint8_t>(text[i]);
        size_t end = is_control(byte) || byte == '\t' ? i + 1 : character_end(text, i);
        if (byte == '\t') column = next_tab_stop(column);
        else if (byte == '\b') column -= column > 0;
        else if (byte == '\r' || byte == '\n') column = 0;
        else if (!is_control(byte)) column += printable_columns(text.substr(i, end - i));
        i = end;
    }
    return column;
}

LineEditor::LineEditor(EditKeys keys, size_t limit) : keys_(keys), limit_(limit) {}

void LineEditor::start_at(size_t column) {
    start_column_ = column;
    prompt_tail_.clear();
    recount_columns();
}

void LineEditor::start_after(std::string_view prompt) {
    start_at(columns_of(prompt));
    prompt_tail_ = prompt_tail(prompt);
}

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
        // A caret that the quoted byte overwrites; not inside a UTF-8 sequence, which it would break.
        if (keys_.echo && keys_.echo_control && !inside_character()) echo += "^\b";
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
    count_last_byte();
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
    recount_columns();
    return Event::Line;
}

// Whether the UTF-8 sequence that starts at start has all its bytes.
bool LineEditor::character_complete(size_t start) const {
    return line_.size() - start >= sequence_length(static_cast<uint8_t>(line_[start]));
}

bool LineEditor::inside_character() const { return !line_.empty() && !character_complete(last_character_start()); }

std::string LineEditor::shown_as(uint8_t byte) const {
    if (is_control(byte) && keys_.echo_control) return control_echo(byte);
    return {static_cast<char>(byte)};
}

LineEditor::Event LineEditor::hand_over(std::string_view end) {
    ready_ = line_;
    ready_ += end;
    line_.clear();
    columns_.clear();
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

size_t LineEditor::last_character_start() const { return character_start_before(line_.size()); }

size_t LineEditor::character_start_before(size_t end) const { return hk::character_start_before(line_, end); }

// The columns of the character line_[start, end) shown from column on.
size_t LineEditor::width_of(size_t start, size_t end, size_t column) const {
    auto byte = static_cast<uint8_t>(line_[start]);
    if (byte == '\t') return next_tab_stop(column) - column;
    if (is_control(byte)) return keys_.echo_control ? 2 : 0;
    return printable_columns(std::string_view(line_).substr(start, end - start));
}

// The column after line_[0, end), for end at a character's start or the line's end.
size_t LineEditor::column_at(size_t end) const { return end == 0 ? start_column_ : columns_[end - 1]; }

// The column after the byte just appended: where the last character begins, and its
// width as its bytes so far make it.
void LineEditor::count_last_byte() {
    size_t start = last_character_start();
    size_t column = column_at(start);
    columns_.push_back(column + width_of(start, line_.size(), column));
}

void LineEditor::recount_columns() {
    columns_.clear();
    std::string line = std::exchange(line_, {});
    for (char c : line) {
        line_ += c;
        count_last_byte();
    }
}

// One character, UTF-8 sequence and all, as Linux erases it, and what it showed: a
// tab is backed over, anything else blanked as wide as it was shown. A zero-width
// character (a combining accent) showed on the character it joined, which is
// written again without it.
void LineEditor::erase_character(std::string& echo) {
    if (line_.empty()) return;
    size_t start = last_character_start();
    size_t width = column_at(line_.size()) - column_at(start);
    auto byte = static_cast<uint8_t>(line_[start]);
    line_.resize(start);
    columns_.resize(start);
    if (!keys_.echo) return;
    if (width == 0 && !is_control(byte)) return echo_without_joined(echo);
    for (size_t i = 0; i < width; i++) echo += byte == '\t' ? std::string_view("\b") : RUB_OUT;
    // A line now ending inside a UTF-8 sequence (a lead byte typed alone, then more):
    // that sequence is written again, for the bytes that complete it to join it on
    // the screen as they do in the line.
    if (inside_character()) echo += "\b" + shown_of(std::string_view(line_).substr(last_character_start()));
}

// Writes again what the erased character was drawn on, with the zero-width
// characters still after it: the last character of the line with columns, a tab or
// a control byte, or at the line's start the prompt's last character.
void LineEditor::echo_without_joined(std::string& echo) const {
    size_t start = joined_start(line_);
    if (start != std::string_view::npos) echo += written_again(line_, start);
    else if (!prompt_tail_.empty()) echo += written_again(prompt_tail_, 0) + shown_of(line_);
}

// Backs over the cells of the character at text[start] that the zero-width characters
// after it were drawn on and draws them again, then those characters as shown: a
// tab's last blank, the letter of a control byte's ^X, a printable character whole.
// A control byte shown as it is did to the screen what the terminal made of it:
// nothing is written.
std::string LineEditor::written_again(std::string_view text, size_t start) const {
    auto byte = static_cast<uint8_t>(text[start]);
    size_t end = byte == '\t' || is_control(byte) ? start + 1 : character_end(text, start);
    const std::string_view character = text.substr(start, end - start);
    std::string echo;
    if (byte == '\t') echo = "\b ";
    else if (!is_control(byte)) echo = std::string(printable_columns(character), '\b') + std::string(character);
    else if (keys_.echo_control) echo = {'\b', static_cast<char>(byte ^ 0x40)};
    else return {};
    return echo + shown_of(text.substr(end));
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
