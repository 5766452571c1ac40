#include "observe/console_retries.h"

#include <string>

#include "abi/service_table.h"
#include "kernel/kernel.h"
#include "kernel/services.h"
#include "observe/injection.h"

namespace hk {
namespace {

// A read of the console's input that gave the image nothing: an error, or an end
// of input where it asked for bytes.
bool failed_console_read(const Call& call, Kernel& kernel) {
    if (!call.row || call.row->handler != sys_read) return false;
    const OpenFile* f = kernel.file(call.int_arg(0));
    if (!f || f->ops != &CONSOLE_INPUT) return false;
    return is_error(call.result) || (call.result == 0 && call.args[2] != 0);
}

std::string answer_text(int64_t result) {
    if (!is_error(result)) return std::to_string(result);
    return std::to_string(result) + " (" + errno_name(static_cast<int>(-result)) + ")";
}

}  // namespace

void ConsoleRetryWatch::note(const Call& call, Kernel& kernel) {
    if (told_) return;
    if (!failed_console_read(call, kernel)) {
        failed_in_a_row_ = 0;
        return;
    }
    failed_in_a_row_ = failed_in_a_row_ && call.result == last_answer_ ? failed_in_a_row_ + 1 : 1;
    last_answer_ = call.result;
    if (failed_in_a_row_ < RETRIES_TOLD) return;
    told_ = true;
    // What the image wrote before goes first, as at any console read that reaches the console.
    if (!kernel.console.flush()) {
        kernel.end_run(Outcome::HangUp);
        return;
    }
    if (report_)
        std::fprintf(report_,
                     "hostkernel: the image keeps retrying a failed console read: %u in a row, each answered %s, "
                     "with no other call between; --timeout ends such a run\n",
                     RETRIES_TOLD, answer_text(call.result).c_str());
}

}  // namespace hk
