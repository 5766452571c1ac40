/*
 * Chooses the console's two ends: a terminal pair sharing one TerminalScreen when both descriptors
 * are terminals and the input was taken, plain descriptor ends otherwise.
 */
#include "console/host_console.h"

#include <unistd.h>

#include "console/fd_console.h"
#include "console/terminal.h"

namespace hk {

HostConsole open_host_console(int in, int out, const RunEnd& run_end) {
    HostConsole console;
    if (isatty(in) && isatty(out)) {
        auto screen = std::make_shared<TerminalScreen>(out, run_end.reason());
        auto input = std::make_unique<TerminalSource>(in, run_end, screen);
        if (input->taken()) {
            console.input = std::move(input);
            console.output = std::make_unique<TerminalSink>(screen);
            return console;
        }
    }
    // A terminal that cannot be switched keeps its own line editing.
    console.input = std::make_unique<FdSource>(in, run_end);
    // Asked for out alone: with piped input and a terminal output, form feeds still clear the
    // screen.
    console.output = std::make_unique<FdSink>(out, isatty(out), run_end.reason());
    return console;
}

}  // namespace hk
