// The console ends on hostkernel's own standard input and output.
#pragma once

#include <memory>

#include "console/console.h"
#include "run_end.h"

namespace hk {

struct HostConsole {
    std::unique_ptr<ConsoleSink> output;
    // Declared after output so that it goes first: a terminal gets its settings
    // back before the last held output is sent.
    std::unique_ptr<ConsoleSource> input;
};

// The ends for descriptors in and out. When both are a terminal that can be
// switched, hostkernel edits and echoes the typed line itself (see
// TerminalSource); otherwise the descriptors are read and written as they are.
HostConsole open_host_console(int in, int out, const RunEnd& run_end);

}  // namespace hk
