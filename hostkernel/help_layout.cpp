#include "help_layout.h"

#include <algorithm>

namespace hk {
namespace {

constexpr size_t HELP_INDENT = 2;
constexpr size_t HELP_COLUMN = 24;
constexpr size_t HELP_GAP = 2;  // spaces at least between an option and its description
constexpr size_t HELP_WIDTH = 80;

// Appends the words of text to line, which is HELP_COLUMN wide, and starts a new
// line at HELP_COLUMN wherever the next word would pass HELP_WIDTH; out gets
// every finished line.
void append_wrapped(std::string& out, std::string line, std::string_view text) {
    while (!text.empty()) {
        std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(std::min(text.size(), word.size() + 1));
        bool started = line.size() > HELP_COLUMN;
        if (started && line.size() + 1 + word.size() > HELP_WIDTH) {
            out += line + "\n";
            line.assign(HELP_COLUMN, ' ');
            started = false;
        }
        if (started) line += ' ';
        line += word;
    }
    out += line + "\n";
}

}  // namespace

std::string option_help(const std::string& synopsis, std::string_view description) {
    std::string out;
    std::string line = std::string(HELP_INDENT, ' ') + synopsis;
    if (line.size() + HELP_GAP > HELP_COLUMN) {
        out += line + "\n";
        line.clear();
    }
    line.resize(HELP_COLUMN, ' ');
    append_wrapped(out, line, description);
    return out;
}

}  // namespace hk
