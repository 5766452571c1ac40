// The floor of a trap on the emulated engine: Unicorn alone runs a loop of
// `int 0x80` whose interrupt hook reads rax and writes the answer back, as the
// least that any kernel's answer needs. Prints the time per trap in microseconds.
//   unicorn_round_trip [TRAPS]
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t CODE = 0x10000;
constexpr uint64_t TRAPS_DEFAULT = 1000000;

// mov ecx, imm32; again: int 0x80; dec ecx; jnz again; (end)
constexpr uint8_t LOOP[] = {0xb9, 0, 0, 0, 0, 0xcd, 0x80, 0xff, 0xc9, 0x75, 0xfa};

void answer(uc_engine* uc, uint32_t, void*) {
    uint64_t rax = 0;
    uc_reg_read(uc, UC_X86_REG_RAX, &rax);
    rax = 1;
    uc_reg_write(uc, UC_X86_REG_RAX, &rax);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t traps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : TRAPS_DEFAULT;
    uint8_t code[sizeof LOOP];
    std::memcpy(code, LOOP, sizeof LOOP);
    uint32_t count = static_cast<uint32_t>(traps);
    std::memcpy(code + 1, &count, sizeof count);
    uc_engine* uc = nullptr;
    uc_hook hook;
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc) != UC_ERR_OK || uc_mem_map(uc, CODE, 0x1000, UC_PROT_ALL) != UC_ERR_OK ||
        uc_mem_write(uc, CODE, code, sizeof code) != UC_ERR_OK ||
        uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(answer), nullptr, 1, 0) != UC_ERR_OK) {
        std::fprintf(stderr, "unicorn_round_trip: Unicorn refused the set-up\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    uc_err err = uc_emu_start(uc, CODE, CODE + sizeof code, 0, 0);
    auto end = std::chrono::steady_clock::now();
    uc_close(uc);
    if (err != UC_ERR_OK) {
        std::fprintf(stderr, "unicorn_round_trip: %s\n", uc_strerror(err));
        return 1;
    }
    std::printf("%.4f\n", std::chrono::duration<double, std::micro>(end - start).count() / static_cast<double>(traps));
    return 0;
}
