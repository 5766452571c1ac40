// The emulator's set-up: the image's segment and stack mapped from host memory,
// the start-up block laid, the hooks added, and the CPU taken to ring 3 at the
// image's entry, as Linux starts a process.
#include <elf.h>

#include <cstring>

#include "engine/startup_block.h"

#include "engine/emulated/emulated_engine.h"

namespace hk {
namespace {

// The page that takes the image from ring 0, where the emulator starts, to ring 3:
// above the stack, where no image can have mapped anything, and unmapped again
// before the image's first instruction.
constexpr uint64_t RING_DROP_PAGE = STACK_TOP;
constexpr uint8_t IRETQ[] = {0x48, 0xcf};
constexpr uint64_t DROP_FRAME_OFFSET = 0x800;
// The descriptor table, Linux's for a 64-bit process, entry for entry: ring 0 32-bit
// and 64-bit code (0x08, 0x10) and data (0x18); ring 3 32-bit code (0x23), data
// (0x2b) and 64-bit code (0x33); no TSS, LDT or thread-local entries (the image can
// load none of them); the CPU and node number entry (0x7b), for CPU 0. Every entry
// is marked accessed, so that a segment load never writes it. It stays mapped for
// the CPU's segment loads (a far return, a move to %ds) read-only, at a non-canonical
// address, where a real CPU lets no access through.
constexpr uint64_t DESCRIPTOR_TABLE_PAGE = 0x0000800000000000ULL;
constexpr uint64_t GDT[] = {0,
                            0x00cf9b000000ffffULL,
                            0x00af9b000000ffffULL,
                            0x00cf93000000ffffULL,
                            0x00cffb000000ffffULL,
                            0x00cff3000000ffffULL,
                            0x00affb000000ffffULL,
                            0, 0, 0, 0, 0, 0, 0, 0,
                            0x0040f50000000000ULL};
constexpr uint64_t USER_DATA_SELECTOR = 0x28 | 3;
constexpr uint64_t USER_CODE_SELECTOR = 0x30 | 3;
// The x87 control word and the SSE control register as Linux starts a process:
// every floating-point exception masked.
constexpr uint64_t X87_CONTROL_AT_START = 0x37f;
constexpr uint64_t MXCSR_AT_START = 0x1f80;
// CR4.OSFXSR and CR4.OSXMMEXCPT, as Linux sets them: fxsave and fxrstor take the SSE
// state too, and an unmasked SIMD exception is one (SIGFPE), not an invalid opcode.
constexpr uint64_t CR4_SSE_BY_THE_KERNEL = 0x600;
constexpr uint64_t USER_FLAGS = 0x202;  // interrupts on, I/O privilege 0: in, out and cli fault

uint64_t page_down(uint64_t v) { return v & ~(PAGE - 1); }
uint64_t page_up(uint64_t v) { return (v + PAGE - 1) & ~(PAGE - 1); }

}  // namespace

EmulatedEngine::~EmulatedEngine() {
    if (uc_) uc_close(uc_);
}

Result<void> EmulatedEngine::start(const ImageFile& image, const StartupArgs& args) {
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc_) != UC_ERR_OK) {
        uc_ = nullptr;
        return Error{"the CPU emulator could not be started"};
    }
    if (Result<void> loaded = load(image); !loaded) return loaded;
    if (Result<void> built = build_stack(args); !built) return built;
    if (Result<void> hooked = add_hooks(); !hooked) return hooked;
    if (Result<void> entered = enter_ring3(); !entered) return entered;
    // Beyond the file's bytes the segment holds zeros, where no such instruction starts.
    uint64_t file_start = image.segment.p_vaddr;
    if (uc_ctl_exits_enable(uc_) != UC_ERR_OK || !set_fault_exits(file_start, file_start + image.segment.p_filesz))
        return Error{"the CPU emulator refused the exits at the image's faulting instructions"};
    live_uc_.store(uc_);
    return {};
}

// Host memory mapped into the emulator at start with the image's access prot;
// false when either refuses.
bool EmulatedEngine::map_region(uint64_t start, uint64_t end, uint32_t prot) {
    HostPages pages(end - start);
    if (!pages.valid() || uc_mem_map_ptr(uc_, start, end - start, prot, pages.bytes()) != UC_ERR_OK) return false;
    regions_.push_back({start, end, prot, std::move(pages)});
    return true;
}

// The one segment, read+execute at its address, checked by read_image_file.
Result<void> EmulatedEngine::load(const ImageFile& image) {
    const Elf64_Phdr& ph = image.segment;
    uint64_t start = page_down(ph.p_vaddr);
    uint64_t end = page_up(ph.p_vaddr + ph.p_memsz);
    if (!map_region(start, end, UC_PROT_READ | UC_PROT_EXEC)) return Error{"the image's segment cannot be mapped"};
    std::memcpy(regions_.back().pages.bytes() + (ph.p_vaddr - start), image.bytes.data() + ph.p_offset,
                ph.p_filesz);
    uint64_t entry = image.header.e_entry;
    uc_reg_write(uc_, UC_X86_REG_RIP, &entry);
    return {};
}

// An 8 MiB stack ending at STACK_TOP, with the start-up block at its top.
Result<void> EmulatedEngine::build_stack(const StartupArgs& args) {
    uint64_t base = STACK_TOP - STACK_SIZE;
    StartupBlock block = startup_block(STACK_TOP, args);
    if (!map_region(base, STACK_TOP, UC_PROT_READ | UC_PROT_WRITE)) return Error{"the image's stack cannot be mapped"};
    std::memcpy(regions_.back().pages.bytes() + (block.sp - base), block.bytes.data(), block.bytes.size());
    uc_reg_write(uc_, UC_X86_REG_RSP, &block.sp);
    initial_sp_ = block.sp;
    deepest_touch_ = block.sp;
    return {};
}

// Runs one iretq from a scratch page, which loads ring 3 code and stack
// segments and lands at the image's entry with its own stack pointer.
Result<void> EmulatedEngine::enter_ring3() {
    uint64_t entry = 0, sp = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &entry);
    uc_reg_read(uc_, UC_X86_REG_RSP, &sp);
    const uint64_t frame[] = {entry, USER_CODE_SELECTOR, USER_FLAGS, sp, USER_DATA_SELECTOR};
    uint64_t frame_at = RING_DROP_PAGE + DROP_FRAME_OFFSET;
    uc_x86_mmr gdtr{0, DESCRIPTOR_TABLE_PAGE, sizeof GDT - 1, 0};
    bool ok = uc_mem_map(uc_, DESCRIPTOR_TABLE_PAGE, PAGE, UC_PROT_READ) == UC_ERR_OK &&
              uc_mem_map(uc_, RING_DROP_PAGE, PAGE, UC_PROT_ALL) == UC_ERR_OK &&
              uc_mem_write(uc_, RING_DROP_PAGE, IRETQ, sizeof IRETQ) == UC_ERR_OK &&
              uc_mem_write(uc_, gdtr.base, GDT, sizeof GDT) == UC_ERR_OK &&
              uc_mem_write(uc_, frame_at, frame, sizeof frame) == UC_ERR_OK &&
              uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr) == UC_ERR_OK &&
              uc_reg_write(uc_, UC_X86_REG_RSP, &frame_at) == UC_ERR_OK &&
              emulate(RING_DROP_PAGE, entry) == UC_ERR_OK;
    uint64_t cs = 0, rip = 0;
    uc_reg_read(uc_, UC_X86_REG_CS, &cs);
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    // The block that stopped at the entry is dropped, or the image would stop there again.
    ok = ok && uc_mem_unmap(uc_, RING_DROP_PAGE, PAGE) == UC_ERR_OK &&
         uc_ctl_remove_cache(uc_, entry, entry + 1) == UC_ERR_OK && cs == USER_CODE_SELECTOR && rip == entry;
    uint64_t cr4 = 0;
    ok = ok && uc_reg_read(uc_, UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
    cr4 |= CR4_SSE_BY_THE_KERNEL;
    ok = ok && uc_reg_write(uc_, UC_X86_REG_CR4, &cr4) == UC_ERR_OK;
    ok = ok && uc_reg_write(uc_, UC_X86_REG_FPCW, &X87_CONTROL_AT_START) == UC_ERR_OK &&
         uc_reg_write(uc_, UC_X86_REG_MXCSR, &MXCSR_AT_START) == UC_ERR_OK;
    if (!ok) return Error{"the CPU emulator cannot run the image at ring 3"};
    return {};
}

Result<void> EmulatedEngine::add_hooks() {
    uc_hook h;
    bool ok = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_native_call), this, 1, 0,
                          UC_X86_INS_SYSCALL) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_native_call), this, 1, 0,
                          UC_X86_INS_SYSENTER) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_in), this, 1, 0, UC_X86_INS_IN) ==
                  UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_out), this, 1, 0,
                          UC_X86_INS_OUT) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0) ==
                  UC_ERR_OK;
    // Any memory hook makes the emulator keep rip exact at every access, which a
    // fault's report needs; this one watches a page that is never mapped again.
    if (ok && !track_stack_)
        ok = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_no_access),
                         this, RING_DROP_PAGE, RING_DROP_PAGE) == UC_ERR_OK;
    if (ok && track_stack_)
        ok = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_stack_access),
                         this, STACK_TOP - STACK_SIZE, STACK_TOP - 1) == UC_ERR_OK;
    if (!ok) return Error{"the CPU emulator refused a hook"};
    return {};
}

std::unique_ptr<Engine> make_emulated_engine(bool track_stack) { return std::make_unique<EmulatedEngine>(track_stack); }

EngineKind default_engine() { return EngineKind::Emulated; }

bool emulator_cuts_data_addresses() {
    unsigned int major = 0, minor = 0;
    uc_version(&major, &minor);
    return major > 2 || (major == 2 && minor >= 1);
}

}  // namespace hk
