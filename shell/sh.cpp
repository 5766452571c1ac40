// The shell's console output routines and its one whole-string comparison.
#include "sh.h"

namespace {
constexpr usize DIGIT_BUFFER_SIZE = 32;
}

void write_str(const char* s) { write(STDOUT, s, strlen(s)); }

void write_char(i32 ch) {
    char byte = static_cast<char>(ch);
    write(STDOUT, &byte, 1);
}

// The magnitude is the unsigned negation, so the most negative value prints whole.
void write_long(i64 v) {
    u64 magnitude = static_cast<u64>(v);
    if (v < 0) {
        write_char('-');
        magnitude = 0 - magnitude;
    }
    write_ulong(magnitude);
}

// Digits are built least significant first, then written one call each.
void write_ulong(u64 v) {
    if (v == 0) {
        write_char('0');
        return;
    }
    char digits[DIGIT_BUFFER_SIZE];
    usize count = 0;
    while (v != 0 && count < DIGIT_BUFFER_SIZE) {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    while (count > 0) write_char(digits[--count]);
}

void write_status(const char* msg, i64 v) {
    write_str(msg);
    write_str(": ");
    write_long(v);
    write_str("\n");
}

i32 streq(const char* a, const char* b) { return strcmp(a, b) == 0 ? 1 : 0; }
