// The shell's functions and shared records.
#pragma once

#include "../runtime/string.h"
#include "../runtime/syscalls.h"
#include "../runtime/types.h"

constexpr i32 STDIN = 0;
constexpr i32 STDOUT = 1;

// Console output: every routine ends in write calls at once; nothing is buffered.
void write_str(const char* s);
void write_char(i32 ch);
void write_long(i64 v);
void write_ulong(u64 v);
void write_status(const char* msg, i64 v);
i32 streq(const char* a, const char* b);

// The stat record as far as the shell reads it (the Linux x86-64 layout, 144 bytes).
struct kernel_stat {
    u8 head[24];
    u32 st_mode;
    u32 st_uid;
    u32 st_gid;
    u8 gap[12];
    i64 st_size;
    u8 tail[88];
};
static_assert(sizeof(kernel_stat) == 144, "stat record is 144 bytes");
static_assert(__builtin_offsetof(kernel_stat, st_mode) == 24, "st_mode at 24");
static_assert(__builtin_offsetof(kernel_stat, st_uid) == 28, "st_uid at 28");
static_assert(__builtin_offsetof(kernel_stat, st_gid) == 32, "st_gid at 32");
static_assert(__builtin_offsetof(kernel_stat, st_size) == 48, "st_size at 48");

// linux_dirent64's fixed head; the name follows at offset 19.
constexpr usize DIRENT_RECLEN_OFFSET = 16;
constexpr usize DIRENT_NAME_OFFSET = 19;

constexpr u32 S_IFMT = 0xF000;
constexpr u32 S_IFDIR = 0x4000;
constexpr u32 S_IFCHR = 0x2000;
constexpr u32 S_IFBLK = 0x6000;

struct ls_options {
    i32 all;
    i32 almost_all;
    i32 long_listing;
    i32 human_sizes;
};

// Command loop.
void shell_prompt();
void trim_line(char* line);
i32 parse_args(char* buf, char** tokens, i32 max);

// Simple built-ins.
void cmd_uname();
void cmd_cd(const char* path);
void cmd_clear();
void cmd_mkdir(const char* path);
void cmd_shutdown();
void cmd_help();

// ls.
void cmd_ls(i32 argc, char** argv);
i32 ls_parse_options(i32 argc, char** argv, ls_options* opts, i32* next);
i32 ls_list_file(const char* path, const char* name, const ls_options* opts);
void ls_write_long_line(const char* name, const kernel_stat* st, const ls_options* opts);
void ls_write_mode(u32 mode);
char ls_mode_type_char(u32 mode);
void ls_write_perm_bit(u32 mode, u32 bit, char letter);
void ls_write_size(u64 size, i32 human);
i32 ls_list_directory(const char* path, const ls_options* opts);
i32 ls_should_print_name(const char* name, const ls_options* opts);
i32 is_dot_or_dotdot(const char* name);
i32 ls_build_child_path(const char* dir, const char* name, char* out, usize cap);

// File viewers.
void cmd_cat(const char* path);
void cmd_less(const char* path);
i32 less_wait_next_page();
