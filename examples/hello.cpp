// hello.cpp: hello.S in freestanding C++, on the project's runtime: runtime/start.S
// is _start and calls main; runtime/syscalls.cpp holds one wrapper per service,
// which loads the registers as the kernel's convention asks and raises int 0x80.
#include "../runtime/syscalls.h"

int main(int, char**, char**) {
    static const char line[] = "hello from an image\n";  // read-only: in the header page
    write(1, line, sizeof line - 1);
    reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_POWER_OFF, nullptr);
    return 1;  // refused: start.S hands the result to _exit
}
