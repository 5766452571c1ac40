// Fixed-width types for the freestanding image: nothing comes from a host header.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long;
using i32 = int;
using i64 = long;
using usize = unsigned long;

static_assert(sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8, "LP64 target");
static_assert(sizeof(void*) == 8, "x86-64 target");
