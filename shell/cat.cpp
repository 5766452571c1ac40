// cat: copy a file to the console; dump the random devices in hex, 512 bytes at most.
#include "sh.h"

namespace {
constexpr usize READ_BUFFER_SIZE = 256;
constexpr u64 DUMP_LIMIT = 512;
constexpr u64 VALUES_PER_LINE = 16;
}  // namespace

void cmd_cat(const char* path) {
    static constexpr char hex[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                     '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // Kept outside the read loop so that the line layout and the limit carry on across short
    // reads.
    u64 dumped = 0;
    // Tests path itself, because the usage check comes later and streq reads through its pointers.
    i32 random_device = path && (streq(path, "/dev/random") || streq(path, "/dev/urandom"));
    if (!path || !*path) {
        write_str("cat: usage: cat <path>\n");
        return;
    }
    i32 fd = static_cast<i32>(openat(AT_FDCWD, path, 0, 0));
    if (fd < 0) {
        write_status("cat open failed", fd);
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
            write_status("cat read failed", n);
            close(fd);
            return;
        }
        if (!random_device) {
            write(STDOUT, buffer, static_cast<usize>(n));
            continue;
        }
        for (i64 i = 0; i < n; i++) {
            // High nibble first: 0xA7 is written as "a7".
            char pair[2] = {hex[buffer[i] >> 4], hex[buffer[i] & 0xF]};
            write(STDOUT, pair, 2);
            // The 16th value of a line (dumped at 15, 31, ...) is followed by a newline instead of
            // a space.
            if (dumped % VALUES_PER_LINE == VALUES_PER_LINE - 1) {
                write_str("\n");
            } else {
                write_char(' ');
            }
            dumped++;
            // Can stop in the middle of a batch. 512 is a multiple of 16, so the last line has
            // already ended and the message's leading newline leaves a blank one.
            if (dumped == DUMP_LIMIT) {
                write_str("\ncat: truncated random stream at 512 bytes\n");
                close(fd);
                return;
            }
        }
    }
}
