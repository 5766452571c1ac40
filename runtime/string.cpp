// Built with -fno-tree-loop-distribute-patterns: the compiler may not turn these
// loops back into calls of themselves.
#include "string.h"

extern "C" {

// Copies forward, one byte at a time; overlap is not handled.
void* memcpy(void* dst, const void* src, usize n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    for (usize i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

void* memset(void* dst, i32 value, usize n) {
    u8* d = static_cast<u8*>(dst);
    // The cast keeps the low 8 bits of value, so 0x1FF fills with 0xFF.
    for (usize i = 0; i < n; i++) d[i] = static_cast<u8>(value);
    return dst;
}

i32 memcmp(const void* a, const void* b, usize n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (usize i = 0; i < n; i++) {
        if (x[i] != y[i]) return x[i] - y[i];
    }
    return 0;
}

usize strlen(const char* s) {
    if (!s) return 0;
    usize n = 0;
    while (s[n]) n++;
    return n;
}

// The bound is tested before the byte is read, so s[max] is never touched; a result equal to max
// means no terminator was found in the first max bytes.
usize strnlen(const char* s, usize max) {
    if (!s) return 0;
    usize n = 0;
    while (n < max && s[n]) n++;
    return n;
}

i32 strcmp(const char* a, const char* b) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    while (*x && *x == *y) {
        x++;
        y++;
    }
    // This settles prefixes too: "ab" against "abc" stops at 0 against 'c' (99) and gives -99.
    return *x - *y;
}

i32 strncmp(const char* a, const char* b, usize n) {
    const u8* x = reinterpret_cast<const u8*>(a);
    const u8* y = reinterpret_cast<const u8*>(b);
    for (usize i = 0; i < n; i++) {
        // The zero test stops at a shared terminator, so bytes beyond it are not compared.
        if (x[i] != y[i] || !x[i]) return x[i] - y[i];
    }
    return 0;
}

char* strcpy(char* dst, const char* src) {
    usize i = 0;
    // The test follows the copy, so the terminator is copied too and an empty src still writes one
    // byte.
    do {
        dst[i] = src[i];
    } while (src[i++]);
    return dst;
}

}  // extern "C"
