// The command loop: read one console line, split it into words, run the built-in
// that the first word names. Never returns.
#include "sh.h"

namespace {

constexpr usize LINE_BUFFER_SIZE = 128;
constexpr usize LINE_READ_MAX = LINE_BUFFER_SIZE - 1;
constexpr i32 MAX_TOKENS = 16;
constexpr usize PWD_BUFFER_SIZE = 128;

i32 is_blank(char c) { return c == ' ' || c == '\t'; }

void run_pwd(char* buffer) {
    i64 r = getcwd(buffer, PWD_BUFFER_SIZE);
    if (r <= 0) {
        write_status("pwd failed", r);
        return;
    }
    write_str(buffer);
    write_str("\n");
}

// Token 1, or the fallback when the line has only the command word.
const char* first_operand(i32 count, char** tokens, const char* fallback) {
    return count >= 2 ? tokens[1] : fallback;
}

// The command table, tested in order; no table of functions, by design.
void dispatch(i32 count, char** tokens, char* pwd_buffer) {
    const char* word = tokens[0];
    if (streq(word, "uname")) {
        cmd_uname();
    } else if (streq(word, "ls")) {
        cmd_ls(count, tokens);
    } else if (streq(word, "pwd")) {
        run_pwd(pwd_buffer);
    } else if (streq(word, "cd")) {
        cmd_cd(first_operand(count, tokens, "/"));
    } else if (streq(word, "clear")) {
        cmd_clear();
    } else if (streq(word, "mkdir")) {
        cmd_mkdir(first_operand(count, tokens, nullptr));
    } else if (streq(word, "cat")) {
        cmd_cat(first_operand(count, tokens, nullptr));
    } else if (streq(word, "less")) {
        cmd_less(first_operand(count, tokens, nullptr));
    } else if (streq(word, "shutdown") || streq(word, "poweroff")) {
        cmd_shutdown();
    } else if (streq(word, "help")) {
        cmd_help();
    } else {
        write_str("unknown command\n");
    }
}

}  // namespace

void shell_prompt() { write_str("# "); }

// Cuts the line at its first CR or LF; blanks stay for the tokeniser.
void trim_line(char* line) {
    usize n = strnlen(line, LINE_READ_MAX);
    for (usize i = 0; i < n; i++) {
        if (line[i] == '\r' || line[i] == '\n') {
            line[i] = 0;
            return;
        }
    }
}

// Splits buf in place at spaces and tabs; returns the number of words stored.
i32 parse_args(char* buf, char** tokens, i32 max) {
    i32 i = 0;
    char* p = buf;
    while (*p && i < max) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        tokens[i++] = p;
        while (*p && !is_blank(*p)) p++;
        if (!*p) break;
        *p++ = 0;
    }
    return i;
}

int main(int, char**, char**) {
    char line[LINE_BUFFER_SIZE];
    char* tokens[MAX_TOKENS];
    char pwd_buffer[PWD_BUFFER_SIZE];

    write_str("SHELL_SPAWN_OK\n");
    write_str("VESK_ABI_SHELL_OK\n");
    shell_prompt();
    for (;;) {
        i64 n = read(STDIN, line, LINE_READ_MAX);
        if (n <= 0) continue;
        line[n] = 0;
        trim_line(line);
        i32 count = parse_args(line, tokens, MAX_TOKENS);
        if (count > 0) dispatch(count, tokens, pwd_buffer);
        shell_prompt();
    }
}
