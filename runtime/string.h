// Byte and string routines. Bytes compare as unsigned values; only strlen and
// strnlen accept a null pointer. extern "C" so that the compiler's own calls of
// memcpy and memset (for block copies) land here too.
#pragma once

#include "types.h"

extern "C" {
void* memcpy(void* dst, const void* src, usize n);
void* memset(void* dst, i32 value, usize n);
i32 memcmp(const void* a, const void* b, usize n);
usize strlen(const char* s);
usize strnlen(const char* s, usize max);
i32 strcmp(const char* a, const char* b);
i32 strncmp(const char* a, const char* b, usize n);
char* strcpy(char* dst, const char* src);
}
