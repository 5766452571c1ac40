// The console's two ends as descriptors 0 and 1: input read a line at a time as
// the console gives it, output written through; neither can seek.
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/open_file.h"

namespace hk {
namespace {

// What the image wrote before it asks for input must be on the console first.
int64_t take_input(Kernel& k, std::span<uint8_t> buf) {
    if (!k.console.flush()) {
        k.end_run(Outcome::HangUp);
        return -EIO;
    }
    int64_t n = k.console.read(buf);
    return n == ConsoleSource::kRunEnded ? -EINTR : n;
}

// A read that gets nothing after the input ended counts towards the hang-up.
int64_t read_input(Kernel& k, OpenFile&, std::span<uint8_t> buf) {
    int64_t n = buf.empty() ? 0 : take_input(k, buf);
    if (n == 0 && k.console.input_ended()) k.note_empty_console_read();
    return n;
}

int64_t write_output(Kernel& k, OpenFile&, std::span<const uint8_t> bytes) {
    if (!k.console.write(bytes)) k.end_run(Outcome::HangUp);
    return static_cast<int64_t>(bytes.size());
}

int64_t refuse_seek(OpenFile&, int64_t, int32_t) { return -ESPIPE; }

// A terminal's character device, as Linux's first pseudo-terminal is.
int stat_console(const OpenFile&, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    st.st_mode = S_IFCHR | 0620;
    st.st_rdev = makedev(5, 1);
    return 0;
}

}  // namespace

const FileOps CONSOLE_INPUT = {read_input, nullptr, refuse_seek, stat_console, nullptr, nullptr};
const FileOps CONSOLE_OUTPUT = {nullptr, write_output, refuse_seek, stat_console, nullptr, nullptr};

}  // namespace hk
