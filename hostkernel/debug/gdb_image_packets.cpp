// The packets that read and change the stopped image: its registers, its memory,
// breakpoints and watchpoints, and where it goes on. Every call into the engine but the watcher's
// interrupt is here.
#include <algorithm>
#include <vector>

#include "debug/gdb_registers.h"
#include "debug/gdb_stub.h"

namespace hk {
namespace {

// The flags gdb may change, as Linux lets a tracer: the arithmetic ones, the
// direction, alignment check and nested task flags. Trap, interrupt, I/O
// privilege and the rest stay as they are.
constexpr uint64_t CHANGEABLE_FLAGS = 0x44cd5;

}  // namespace

GdbStub::Reply GdbStub::continue_at(const gdb::Params& params) { return resume_at(params.address, Resume::Continue); }

GdbStub::Reply GdbStub::step_at(const gdb::Params& params) { return resume_at(params.address, Resume::Step); }

// c and s may name where the image goes on.
GdbStub::Reply GdbStub::resume_at(std::optional<uint64_t> address, Resume resume) {
    if (address) {
        CpuState cpu{};
        if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
        cpu.rip = *address;
        if (!target_.write_cpu(cpu)) return {ERROR_REFUSED};
    }
    return {"", false, resume};
}

// m ADDR,LENGTH: the bytes from ADDR on that the image could read, up to LENGTH
// and what a packet holds; an error when not even the first can be.
GdbStub::Reply GdbStub::read_memory(const gdb::Params& params) {
    uint64_t address = *params.address, length = params.length;
    uint64_t count = std::min<uint64_t>(length, gdb::HEX_BYTES_MAX);
    count = memory_.accessible_prefix(address, count, Access::Read);
    if (length > 0 && count == 0) return {ERROR_MEMORY};
    std::vector<uint8_t> bytes(count);
    if (!memory_.read(address, bytes)) return {ERROR_MEMORY};
    return {gdb::hex(bytes)};
}

// M ADDR,LENGTH:HEX and X ADDR,LENGTH:BINARY, the code included; whole or nothing.
GdbStub::Reply GdbStub::write_memory(const gdb::Params& params) {
    return {target_.write_any(*params.address, params.bytes) ? "OK" : ERROR_MEMORY};
}

GdbStub::Reply GdbStub::insert_breakpoint(const gdb::Params& params) { return breakpoint(params, true); }

GdbStub::Reply GdbStub::remove_breakpoint(const gdb::Params& params) { return breakpoint(params, false); }

// Z0/z0 software and Z1/z1 hardware breakpoints; Z2/z2 write and Z4/z4 access
// watchpoints of KIND bytes. Z3, a watch on reads alone, is not offered: the
// x86 debug registers cannot watch reads without writes, and gdb then watches
// accesses and tells a read by the value that stayed, as it does on x86 itself.
GdbStub::Reply GdbStub::breakpoint(const gdb::Params& params, bool on) {
    std::string_view type = params.text;
    if (type == "2" || type == "4") {
        Watchpoint watch{*params.address, params.number, type == "2" ? WatchKind::Write : WatchKind::Access};
        return {target_.set_watchpoint(watch, on) ? "OK" : ERROR_REFUSED};
    }
    if (type != "0" && type != "1") return {""};
    BreakKind which = type == "0" ? BreakKind::Software : BreakKind::Hardware;
    return {target_.set_breakpoint(*params.address, which, on) ? "OK" : ERROR_REFUSED};
}

GdbStub::Reply GdbStub::registers_all(const gdb::Params&) {
    CpuState cpu{};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    return {gdb::all_registers_hex(cpu)};
}

GdbStub::Reply GdbStub::set_registers_all(const gdb::Params& params) {
    CpuState cpu{};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::set_all_registers(cpu, params.bytes)) return {ERROR_SYNTAX};
    return {store_cpu(cpu) ? "OK" : ERROR_REFUSED};
}

GdbStub::Reply GdbStub::register_one(const gdb::Params& params) {
    CpuState cpu{};
    std::string text;
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::register_bytes(cpu, params.number, text)) return {ERROR_REFUSED};
    return {text};
}

GdbStub::Reply GdbStub::set_register_one(const gdb::Params& params) {
    CpuState cpu{};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::set_register(cpu, params.number, params.bytes)) return {ERROR_REFUSED};
    return {store_cpu(cpu) ? "OK" : ERROR_REFUSED};
}

// The segments stay the image's (a changed one is refused), and of the flags
// only those a tracer may change on Linux change.
bool GdbStub::store_cpu(const CpuState& wanted) {
    CpuState now{};
    if (!target_.read_cpu(now)) return false;
    if (wanted.cs != now.cs || wanted.ss != now.ss || wanted.ds != now.ds || wanted.es != now.es ||
        wanted.fs != now.fs || wanted.gs != now.gs)
        return false;
    CpuState cpu = wanted;
    cpu.eflags = (now.eflags & ~CHANGEABLE_FLAGS) | (wanted.eflags & CHANGEABLE_FLAGS);
    cpu.orig_rax = now.orig_rax;
    return target_.write_cpu(cpu);
}

}  // namespace hk
