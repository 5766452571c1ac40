// The small built-ins: each is one kernel service or one fixed text.
#include "sh.h"

namespace {
constexpr usize UTSNAME_RECORD_SIZE = 400;
constexpr i32 MKDIR_MODE = 0755;
constexpr char FORM_FEED = 12;
}  // namespace

void cmd_uname() {
    char record[UTSNAME_RECORD_SIZE];
    i32 rc = static_cast<i32>(uname(record));
    if (rc < 0) {
        write_str("uname failed\n");
        return;
    }
    write(STDOUT, record, strlen(record));
    write_str("\n");
}

void cmd_cd(const char* path) {
    if (!path || !*path) path = "/";
    i32 rc = static_cast<i32>(chdir(path));
    if (rc < 0) write_status("cd failed", rc);
}

void cmd_clear() { write_char(FORM_FEED); }

void cmd_mkdir(const char* path) {
    if (!path || !*path) {
        write_str("mkdir: usage: mkdir <path>\n");
        return;
    }
    i32 rc = static_cast<i32>(mkdir(path, MKDIR_MODE));
    if (rc < 0) write_status("mkdir failed", rc);
}

// Any return from the power-off request is a failure; its result is not read.
void cmd_shutdown() {
    reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_POWER_OFF, nullptr);
    write_str("shutdown failed\n");
}

void cmd_help() {
    write_str("commands: uname ls cd clear mkdir cat less shutdown pwd help\n");
    write_str("ls flags: -a -A -l -h\n");
}
