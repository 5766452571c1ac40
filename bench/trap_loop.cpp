// A benchmark image: 100000 getpid traps, then _exit(0).
#include "../runtime/syscalls.h"

int main(int, char**, char**) {
    for (int i = 0; i < 100000; i++) getpid();
    _exit(0);
}
