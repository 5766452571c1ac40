// less: a forward-only pager of 20 lines a page.
#include "sh.h"

namespace {
constexpr usize READ_BUFFER_SIZE = 256;
constexpr i32 PAGE_LINES = 20;
constexpr usize ANSWER_BUFFER_SIZE = 8;
constexpr usize ANSWER_READ_MAX = 7;
}  // namespace

// Shows the prompt, reads at most 7 bytes of the answer and blanks the prompt line.
// Returns 1 to go on, 0 to quit; an empty or failed read goes on.
i32 less_wait_next_page() {
    char answer[ANSWER_BUFFER_SIZE];
    write_str("--More-- (Enter/q) ");
    i64 r = read(STDIN, answer, ANSWER_READ_MAX);
    write_str("\r                    \r");
    if (r <= 0) return 1;
    if (answer[0] == 'q' || answer[0] == 'Q') return 0;
    return 1;
}

void cmd_less(const char* path) {
    i32 countdown = PAGE_LINES;
    if (!path || !*path) {
        write_str("less: usage: less <path>\n");
        return;
    }
    i32 fd = static_cast<i32>(openat(AT_FDCWD, path, 0, 0));
    if (fd < 0) {
        write_status("less open failed", fd);
        return;
    }
    u8 buffer[READ_BUFFER_SIZE];
    for (;;) {
        i64 n = read(fd, buffer, READ_BUFFER_SIZE);
        if (n == 0) {
            close(fd);
            return;
        }
        if (n < 0) {
            write_status("less read failed", n);
            close(fd);
            return;
        }
        for (i64 i = 0; i < n; i++) {
            write_char(buffer[i]);
            if (buffer[i] != '\n') continue;
            if (--countdown != 0) continue;
            if (!less_wait_next_page()) {
                close(fd);
                return;
            }
            countdown = PAGE_LINES;
        }
    }
}
