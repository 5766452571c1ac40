#include "console/host_console.h"

#include <unistd.h>

#include "console/fd_console.h"
#include "console/terminal.h"

namespace hk {

HostConsole open_host_console(int in, int out, const std::atomic<int>& stop) {
    HostConsole console;
    if (isatty(in) && isatty(out)) {
        auto echo = std::make_shared<EchoState>();
        console.input = std::make_unique<TerminalSource>(in, out, stop, echo);
        console.output = std::make_unique<TerminalSink>(out, stop, echo);
    } else {
        console.input = std::make_unique<FdSource>(in, stop);
        console.output = std::make_unique<FdSink>(out, isatty(out), stop);
    }
    return console;
}

}  // namespace hk
