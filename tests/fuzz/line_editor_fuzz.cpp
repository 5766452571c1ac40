// The line editor on any typing. The first bytes choose the line limit, the echo
// flags, an end-of-line key and the prompt's width; the rest is typed. A line handed
// over is never longer than the limit, nothing is handed over without saying so, and
// where control bytes are shown as ^X the cursor that the echo moves stands where
// the line as it is now ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/line_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    hk::EditKeys keys;
    const size_t limit = 1 + data[0];
    keys.echo = data[1] & 1;
    keys.echo_control = data[1] & 2;
    keys.end_of_line = data[2];
    const std::string prompt(data[3] % 16, ' ');
    hk::LineEditor editor(keys, limit);
    editor.start_at(prompt.size());

    const bool cursor_follows = keys.echo && keys.echo_control;
    std::string screen;  // the echo since the line began
    for (size_t i = 4; i < size; i++) {
        std::string echo;
        const hk::LineEditor::Event event = editor.type(data[i], echo);
        if (!keys.echo && !echo.empty()) std::abort();
        const bool handed_over = event == hk::LineEditor::Event::Line;
        const std::string line = editor.take_line();
        if (handed_over == line.empty() || line.size() > limit) std::abort();
        if (event == hk::LineEditor::Event::EndOfInput && !editor.empty()) std::abort();
        // A line handed over leaves on the screen only what the editor keeps of it.
        screen = handed_over ? editor.shown() : screen + echo;
        if (cursor_follows && hk::columns_of(prompt + screen) != hk::columns_of(prompt + editor.shown())) std::abort();
    }
    return 0;
}
