// The image process's way from its exec to its first instruction: the engines'
// start-up block laid over the host's, the host's mappings removed, and the host's
// way with an int 0x80 found out.
#include <elf.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/startup_block.h"

#include "engine/native/native_engine.h"

namespace hk {
namespace {

constexpr int MAX_BLOCK_WORDS = 4096;  // bounds the walk of a block the host built
// The calls the image process makes before its first instruction: its tracer's
// munmaps through a syscall, then an int 0x80 that shows how the host takes one.
constexpr uint8_t START_CALLS[4] = {0x0f, 0x05, 0xcd, 0x80};
constexpr uint64_t START_INT80_OFFSET = 2;
// Where a process's address space ends with 5-level and with 4-level page tables.
constexpr uint64_t USER_END_5_LEVEL = (uint64_t{1} << 56) - PAGE_BYTES;
constexpr uint64_t USER_END_4_LEVEL = (uint64_t{1} << 47) - PAGE_BYTES;

}  // namespace

// The image process is stopped in the exec that started it: it is taken to
// that exec's end, where its registers are those of its first instruction, and
// there the engines' start-up block replaces the host's, every mapping of the
// host's is removed, and an int 0x80 shows whether the host has the 32-bit
// entry. It stays stopped at that int 0x80, its registers restored: the next
// resume, as after any request, runs the first instruction.
Result<void> NativeEngine::prepare_first_instruction(const StartupArgs& args) {
    user_regs_struct regs{};
    int status = 0;
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || wait_for_child(status) != pid_ || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SERVICE_STOP || ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0)
        return Error{"the image process did not come to the end of its exec"};
    uint64_t top = stack_top(regs.rsp);
    if (top == 0) return Error{"the top of the image's stack was not found in the block the host built"};
    uint64_t bottom = stack_bottom(regs.rsp, top);
    if (Result<void> laid = lay_startup_block(args, top, regs); !laid) return laid;
    if (Result<void> made = make_start_calls(bottom, top, regs); !made) return made;
    // No call to restart on the way out of the int 0x80's stop, whatever rax holds.
    regs.orig_rax = NOT_A_SERVICE;
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) != 0)
        return Error{std::string("ptrace(SETREGS): ") + std::strerror(errno)};
    return {};
}

// Replaces the block the host built at exec (its path of the image, its
// auxiliary vector) with the engines' own at the top of the stack: every byte
// from the host's rsp to the top that the new block does not use is zeroed.
// regs gets the block's rsp.
Result<void> NativeEngine::lay_startup_block(const StartupArgs& args, uint64_t top, user_regs_struct& regs) {
    StartupBlock block = startup_block(top, args);
    uint64_t from = std::min<uint64_t>(regs.rsp, block.sp);
    std::vector<uint8_t> area(top - from, 0);
    std::copy(block.bytes.begin(), block.bytes.end(), area.end() - static_cast<long>(block.bytes.size()));
    if (!write(from, area))
        return Error{std::string("the image's start-up block cannot be laid: ") + std::strerror(errno)};
    regs.rsp = block.sp;
    initial_sp_ = block.sp;
    return {};
}

// The lowest page of the stack that the host made at exec, found a page at a
// time down from sp: it is one mapping of at most STACK_SIZE, with nothing
// mapped just below it (Linux keeps a guard gap there).
uint64_t NativeEngine::stack_bottom(uint64_t sp, uint64_t top) {
    uint64_t lowest = page_down(sp);
    uint64_t limit = top > STACK_SIZE ? top - STACK_SIZE : 0;
    uint8_t byte = 0;
    while (lowest > limit && read(lowest - PAGE_BYTES, std::span(&byte, 1))) lowest -= PAGE_BYTES;
    return lowest;
}

// The image process's own calls before its first instruction, from a syscall
// and an int 0x80 poked over the first bytes of the segment's first page, put
// back after (a failed call's message comes before a failed poke's).
Result<void> NativeEngine::make_start_calls(uint64_t stack_bottom, uint64_t stack_top, const user_regs_struct& regs) {
    const uint64_t site = page_down(code_start_);
    uint8_t code[8], with_calls[8];
    if (!peek(site, code)) return Error{std::string("ptrace(PEEKDATA): ") + std::strerror(errno)};
    std::memcpy(with_calls, code, sizeof code);
    std::memcpy(with_calls, START_CALLS, sizeof START_CALLS);
    HostCall call{regs, site};
    bool poked = poke(site, with_calls);
    Result<void> made;
    if (poked) made = remove_host_mappings(call, stack_bottom, stack_top);
    if (poked && made) made = find_int80_entry(regs, site + START_INT80_OFFSET);
    bool put_back = poke(site, code);
    if (!made) return made;
    if (!poked || !put_back) return Error{std::string("ptrace(POKEDATA): ") + std::strerror(errno)};
    return {};
}

// Everything but the segment and the stack goes: the host's vDSO and vvar, and
// whatever else the host may have mapped, wherever it put them. The stack stays
// as the host made it, and grows on to its limit. (The host's vsyscall page is
// no mapping to remove: the image filter and fault_stop deal with it.)
Result<void> NativeEngine::remove_host_mappings(HostCall& call, uint64_t stack_bottom, uint64_t stack_top) {
    const uint64_t site = call.site;
    if (unmap(call, {0, site}) && unmap(call, {page_up(code_end_), stack_bottom}) && unmap_above(call, stack_top))
        return {};
    return Error{"the host's mappings beside the image cannot be removed from its process: " +
                 std::string(call.result < 0 ? std::strerror(static_cast<int>(-call.result)) : "a host call failed") +
                 " (a host that seals its vDSO keeps it; --engine emulated runs the image there)"};
}

// Whether the host has the 32-bit entry (Linux built without IA32 emulation,
// or booted with ia32_emulation=0, has none): the int 0x80 at site, resumed as
// the image's are, stops at that entry, or else faults at its cd 80 as
// int80_fault_at_rip tells. It is no call either way: PTRACE_SYSEMU skips it
// before the image filter, and its number is none.
Result<void> NativeEngine::find_int80_entry(const user_regs_struct& regs, uint64_t site) {
    user_regs_struct r = regs;
    r.rip = site;
    r.rax = NOT_A_SERVICE;
    int status = 0;
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) == 0 && ptrace(PTRACE_SYSEMU, pid_, nullptr, nullptr) == 0 &&
        wait_for_child(status) == pid_ && WIFSTOPPED(status) &&
        ptrace(PTRACE_GETREGS, pid_, nullptr, &last_regs_) == 0) {
        if (WSTOPSIG(status) == SERVICE_STOP && last_regs_.rip == site + sizeof INT80_BYTES) return {};
        int80_faults_ = WSTOPSIG(status) == SIGSEGV && last_regs_.rip == site && int80_fault_at_rip();
        if (int80_faults_) return {};
    }
    return Error{"the image process's int 0x80 stopped neither at the host's 32-bit entry nor as its fault there"};
}

bool NativeEngine::unmap(HostCall& call, const PageRun& run) {
    return run.start >= run.end || (host_call(call, SYS_munmap, run.start, run.size()) && call.result == 0);
}

// From the top of the stack to the end of the address space, which munmap
// refuses to pass: with 4-level page tables the lower end.
bool NativeEngine::unmap_above(HostCall& call, uint64_t stack_top) {
    if (!host_call(call, SYS_munmap, stack_top, USER_END_5_LEVEL - stack_top)) return false;
    if (call.result != -EINVAL) return call.result == 0;
    return unmap(call, {stack_top, USER_END_4_LEVEL});
}

// Runs one call through its entry stop, the image filter's stop (let through,
// and noted: it shows that the filter holds) and its exit stop, in either order
// of the first two.
bool NativeEngine::host_call(HostCall& call, long nr, uint64_t arg0, uint64_t arg1) {
    user_regs_struct r = call.regs;
    r.rip = call.site;
    r.rax = static_cast<uint64_t>(nr);
    r.rdi = arg0;
    r.rsi = arg1;
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &r) != 0) return false;
    bool entered = false, filtered = false;
    for (;;) {
        int status = 0;
        if (ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || wait_for_child(status) != pid_ ||
            !WIFSTOPPED(status))
            return false;
        if (status >> 8 == SECCOMP_STOP) {
            filtered = filtered || event_message() == IMAGE_FILTER_MARK;
            continue;
        }
        if (status >> 8 != SERVICE_STOP) return false;
        if (entered) break;
        entered = true;
    }
    own_filter_ = own_filter_.value_or(true) && filtered;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0) return false;
    call.result = static_cast<int64_t>(r.rax);
    return true;
}

unsigned long NativeEngine::event_message() {
    unsigned long message = 0;
    return ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &message) == 0 ? message : 0;
}

uint64_t NativeEngine::word_at(uint64_t address) {
    uint64_t w = 0;
    return read(address, std::span(reinterpret_cast<uint8_t*>(&w), sizeof w)) ? w : 0;
}

// The top of the stack that the host built at exec, found in the block itself
// (no /proc, which the confinement closes): the host puts the executed file's
// name last, followed only by an 8-byte end marker, and the auxiliary vector's
// AT_EXECFN points at that name. 0 when the block does not say.
uint64_t NativeEngine::stack_top(uint64_t sp) {
    uint64_t at = sp + 8 * (word_at(sp) + 2);  // past argc, argv and its null
    for (int i = 0; i < MAX_BLOCK_WORDS && word_at(at) != 0; i++) at += 8;  // envp
    at += 8;
    for (int i = 0; i < MAX_BLOCK_WORDS; i++, at += 16) {
        uint64_t type = word_at(at);
        if (type == AT_NULL) return 0;
        if (type != AT_EXECFN) continue;
        uint64_t name = word_at(at + 8);
        char text[PATH_MAX_BYTES] = {};
        if (!read_name(name, text)) return 0;
        uint64_t top = name + std::strlen(text) + 1 + 8;
        return top % PAGE_BYTES == 0 ? top : 0;
    }
    return 0;
}

// The NUL-terminated string at address, read up to the end of its page at most
// (it ends at the stack's top, a page boundary).
bool NativeEngine::read_name(uint64_t address, char (&text)[PATH_MAX_BYTES]) {
    size_t room = std::min<uint64_t>(PATH_MAX_BYTES - 1, PAGE_BYTES - address % PAGE_BYTES);
    return address != 0 && read(address, std::span(reinterpret_cast<uint8_t*>(text), room));
}

}  // namespace hk
