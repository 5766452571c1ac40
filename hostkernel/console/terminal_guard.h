// The terminal that hostkernel edits on, process-wide, so that signal handlers
// can give it back and take it again: Ctrl-Z (or SIGTTIN, SIGTTOU) gives it back
// before hostkernel stops, SIGCONT takes it again (in the foreground) and asks
// for the typed line to be drawn again, a crash gives it back before the process
// dies. As job-control programs do, hostkernel switches the terminal's mode only
// while its process group is the terminal's foreground one: a run started or
// continued in the background runs on, its output going out as any program's,
// until it reads typed input, which stops it (SIGTTIN) until it is continued in
// the foreground. Everything that a handler calls here is async-signal-safe.
#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>

#include "console/line_editor.h"

namespace hk::terminal_guard {

// The stops that a handler sees: the terminal's Ctrl-Z (or SIGTSTP), and a
// background job's read of the terminal (SIGTTIN) or write or change of it
// (SIGTTOU), or either sent by kill. SIGSTOP is seen by none.
inline constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Installs the handlers of SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT for the process
// that does the run, before it takes a terminal. before_stop, if any, runs in the
// handler of each stop signal before the process stops (async-signal-safe: it
// lets go of what others may wait for).
void handle_stops(void (*before_stop)());

// The terminal's settings as the run first found them in the foreground: what it
// gives back, and where its edit keys come from. In the background the calling
// shell may hold the terminal in its own line editor's settings meanwhile.
struct SavedSettings {
    termios settings{};
    std::atomic<bool> known{false};
};

// Switches terminal `in` to the editing settings for the run: at once in the
// foreground, else when the run comes to the foreground. The terminal's settings
// are read at that first foreground taking, and kept to give back. False when
// the terminal refuses: nothing has changed then.
bool take(int in);
// The edit keys of the saved settings, once they are read; else null.
const EditKeys* keys();
// Keeps the saved settings in shared from now on: memory that a supervising
// process shares, to give the terminal back itself when this one cannot.
void share_saved_settings(SavedSettings& shared);
// Whether the editing settings are in force (the run is in the foreground).
bool applied();
// Gives the saved settings back for good.
void release();
// Gives the saved settings back, if they are not back yet and this process is in
// the terminal's foreground (a background one must not change it). Async-signal-safe.
void give_back();

// Before each wait for typed input, with SIGCONT held: 0 in the foreground, where
// the terminal is taken if it is not yet (a job brought to the foreground without
// a stop), a redraw asked for then; in the background the run stops as the
// terminal stops any job that reads it (SIGTTIN, SIGCONT let in meanwhile), and
// EINTR once continued, to look again; EIO where no stop is had (an orphaned
// process group, whose reads the terminal answers so).
int stop_in_background();

// Whether the run waits for typed input: a SIGCONT then asks for a redraw.
void set_reading(bool reading);
// Whether a redraw was asked for since the last call.
bool take_redraw();

// The line end of typed input, echoed only when the next output comes.
std::atomic<bool>& line_end_pending();

// The terminal that output goes to, edited on or not, and whether the cursor is
// at the start of a line after the last output.
void watch_output(int out);
void note_output_end(bool at_line_start);
// Keeps whether the cursor is at a line's start in flag from now on: memory that
// a supervising process shares, to end the line itself when this one is killed.
void share_line_state(std::atomic<bool>& flag);
// Ends the last line of output, if the cursor is not at the start of one, so that
// what comes next (a message, the calling shell's prompt) starts on its own line.
// Async-signal-safe.
void end_on_fresh_line();

// Called from the handler of SIGINT and SIGQUIT: notes the signal when the
// terminal's key raised it, so that the key is echoed.
void note_signal(int sig, const siginfo_t* info);
// SIGINT or SIGQUIT when a key of the terminal raised it, or 0.
int key_signal();

}  // namespace hk::terminal_guard
