// The editing of a typed line, as a terminal in canonical mode does it: a pure
// function of the terminal's settings and the typed bytes, to the bytes echoed
// and the line handed over. Erase works on whole UTF-8 characters (code points,
// as Linux with IUTF8) and rubs out as many columns as each was shown on: two for
// a wide character, none for a zero-width one (see char_width.h); control bytes
// are echoed as ^X and erased as wide as they were shown.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

// The terminal's editing keys and echo flags. A key of 0 is disabled.
struct EditKeys {
    uint8_t erase = 0x7f, kill = 0x15, word_erase = 0x17, end_of_input = 0x04, literal_next = 0x16;
    uint8_t end_of_line = 0, end_of_line2 = 0;
    uint8_t interrupt = 0x03, quit = 0x1c, suspend = 0x1a;  // handled by the terminal; here for their echo
    bool echo = true;          // ECHO: typed bytes are shown
    bool echo_control = true;  // ECHOCTL: control bytes are shown as ^X
};

// The keys of a terminal's settings (c_cc and c_lflag), as canonical mode would use them.
EditKeys edit_keys(const termios& settings);

// What one typed control byte looks like on the screen: ^X, or ^? for DEL.
std::string control_echo(uint8_t byte);

// The column the cursor reaches when text is written from column 0: tabs every 8,
// each UTF-8 character as wide as char_width() says (one column for the lead byte
// of a sequence that does not decode), none for other control bytes.
size_t columns_of(std::string_view text);

class LineEditor {
public:
    enum class Event {
        None,        // the line goes on
        Line,        // a line is ready: take_line() (ends in \n, or not after end-of-input or at the limit)
        EndOfInput,  // end-of-input on an empty line
    };

    // limit: the most bytes a line holds before it is handed over as a piece.
    LineEditor(EditKeys keys, size_t limit);

    // Where on the screen the line begins: the column after the prompt, for the
    // width of tabs.
    void start_at(size_t column);
    // Where the line begins: after prompt, the output before it on its line. Its
    // last character is also written again when a zero-width character that joined
    // it is erased, if the prompt has no control byte but tabs (then its cells are known).
    void start_after(std::string_view prompt);
    // Applies one typed byte; appends what must be shown to echo.
    Event type(uint8_t byte, std::string& echo);
    std::string take_line();
    // The echo of the line as it stands, for drawing it again.
    std::string shown() const;
    // The echo of bytes typed as they are.
    std::string shown_of(std::string_view bytes) const;
    bool empty() const { return line_.empty(); }
    const EditKeys& keys() const { return keys_; }

private:
    void append(uint8_t byte, std::string& echo);
    Event insert(uint8_t byte, std::string& echo);
    std::string shown_as(uint8_t byte) const;
    Event hand_over(std::string_view end);
    void erase_character(std::string& echo);
    void erase_word(std::string& echo);
    void erase_line(std::string& echo);
    void echo_without_joined(std::string& echo) const;
    std::string written_again(std::string_view text, size_t start) const;
    size_t last_character_start() const;
    size_t character_start_before(size_t end) const;
    bool character_complete(size_t start) const;
    bool inside_character() const;
    size_t column_at(size_t end) const;
    size_t width_of(size_t start, size_t end, size_t column) const;
    void count_last_byte();
    void recount_columns();

    EditKeys keys_;
    size_t limit_;
    size_t start_column_ = 0;
    bool quote_next_ = false;
    std::string prompt_tail_;  // the prompt's last character with columns, and what follows it
    std::string line_;
    std::vector<size_t> columns_;  // columns_[i]: the column after line_[0, i]
    std::string ready_;
};

}  // namespace hk
