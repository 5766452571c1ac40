/*
 * Maps gdb's register numbers to fields of CpuState through one table, SLOTS, whose index is the
 * register number. The readers and writers copy raw bytes at a slot's offset, and the target
 * description is generated from the same table, so the layout told to gdb and the bytes exchanged
 * agree. Setting registers changes only the CpuState passed in; handing it to the stopped image is
 * left to the caller.
 */
#include "debug/gdb_registers.h"

#include <cstring>

#include "debug/gdb_packets.h"

namespace hk::gdb {
namespace {

// Offset and size come from the field itself, so a slot follows its field when CpuState changes.
#define SLOT(name, field) {name, offsetof(CpuState, field), sizeof(CpuState::field)}
#define ARRAY_SLOT(name, field, i) {name, offsetof(CpuState, field) + (i) * sizeof(CpuState::field[0]), sizeof(CpuState::field[0])}

// The order is the protocol: moving a row renumbers the registers after it and shifts their bytes
// in g and G. eflags is written out by hand because its size here, 4, is not the field's.
constexpr RegisterSlot SLOTS[] = {
    SLOT("rax", rax), SLOT("rbx", rbx), SLOT("rcx", rcx), SLOT("rdx", rdx),
    SLOT("rsi", rsi), SLOT("rdi", rdi), SLOT("rbp", rbp), SLOT("rsp", rsp),
    SLOT("r8", r8), SLOT("r9", r9), SLOT("r10", r10), SLOT("r11", r11),
    SLOT("r12", r12), SLOT("r13", r13), SLOT("r14", r14), SLOT("r15", r15),
    SLOT("rip", rip), {"eflags", offsetof(CpuState, eflags), 4},
    SLOT("cs", cs), SLOT("ss", ss), SLOT("ds", ds), SLOT("es", es), SLOT("fs", fs), SLOT("gs", gs),
    ARRAY_SLOT("st0", st, 0), ARRAY_SLOT("st1", st, 1), ARRAY_SLOT("st2", st, 2), ARRAY_SLOT("st3", st, 3),
    ARRAY_SLOT("st4", st, 4), ARRAY_SLOT("st5", st, 5), ARRAY_SLOT("st6", st, 6), ARRAY_SLOT("st7", st, 7),
    SLOT("fctrl", fctrl), SLOT("fstat", fstat), SLOT("ftag", ftag), SLOT("fiseg", fiseg),
    SLOT("fioff", fioff), SLOT("foseg", foseg), SLOT("fooff", fooff), SLOT("fop", fop),
    ARRAY_SLOT("xmm0", xmm, 0), ARRAY_SLOT("xmm1", xmm, 1), ARRAY_SLOT("xmm2", xmm, 2), ARRAY_SLOT("xmm3", xmm, 3),
    ARRAY_SLOT("xmm4", xmm, 4), ARRAY_SLOT("xmm5", xmm, 5), ARRAY_SLOT("xmm6", xmm, 6), ARRAY_SLOT("xmm7", xmm, 7),
    ARRAY_SLOT("xmm8", xmm, 8), ARRAY_SLOT("xmm9", xmm, 9), ARRAY_SLOT("xmm10", xmm, 10), ARRAY_SLOT("xmm11", xmm, 11),
    ARRAY_SLOT("xmm12", xmm, 12), ARRAY_SLOT("xmm13", xmm, 13), ARRAY_SLOT("xmm14", xmm, 14),
    ARRAY_SLOT("xmm15", xmm, 15),
    SLOT("mxcsr", mxcsr),
    SLOT("orig_rax", orig_rax),
};
#undef SLOT
#undef ARRAY_SLOT

// 16 general registers, rip, eflags and 6 segments take 0 to 23; st0 to st7 take 24 to 31 and the
// x87 control registers 32 to 39; xmm0 to xmm15 take 40 to 55 and mxcsr 56.
constexpr size_t FIRST_X87 = 24, FIRST_SSE = 40, ORIG_RAX = 57;
// Catches a row added or dropped, but not two rows swapped.
static_assert(std::size(SLOTS) == ORIG_RAX + 1);

const uint8_t* bytes_of(const CpuState& state, const RegisterSlot& slot) {
    return reinterpret_cast<const uint8_t*>(&state) + slot.offset;
}

// eflags is 64 bits in CpuState and 32 in gdb's layout: the low half is gdb's.
void store(CpuState& state, const RegisterSlot& slot, const uint8_t* from) {
    // Copies slot.size bytes without a check, so both callers compare sizes first. For eflags the
    // upper four bytes keep what they held.
    uint8_t* to = reinterpret_cast<uint8_t*>(&state) + slot.offset;
    std::memcpy(to, from, slot.size);
}

// The type of each register as the description names it.
const char* type_of(size_t number) {
    // These are rbp and rsp, which gdb then shows as addresses; 16 below is rip and 17 eflags.
    if (number == 6 || number == 7) return "data_ptr";
    if (number == 16) return "code_ptr";
    if (number == 17) return "i386_eflags";
    if (number >= FIRST_X87 && number < FIRST_X87 + 8) return "i387_ext";
    // vec128, like i386_eflags and i386_mxcsr, is not built into gdb: the type blocks below define
    // it.
    if (number >= FIRST_SSE && number < FIRST_SSE + 16) return "vec128";
    if (number == FIRST_SSE + 16) return "i386_mxcsr";
    // What is left goes by size alone, so a new register of another width needs its own case
    // above.
    return SLOTS[number].size == 8 ? "int64" : "int32";
}

// The x87 control registers, 32 to 39, go to the float group, and 40 to 56 to the vector one. The
// text begins with a space because register_lines appends it straight after the previous
// attribute.
const char* group_of(size_t number) {
    if (number >= FIRST_X87 + 8 && number < FIRST_SSE) return " group=\"float\"";
    if (number >= FIRST_SSE && number <= FIRST_SSE + 16) return " group=\"vector\"";
    return "";
}

// start and end are bit positions: an eflags of 0x246 has bits 1, 2, 6 and 9 set, and shows as the
// nameless bit, PF, ZF and IF.
constexpr const char* CORE_TYPES = R"(  <flags id="i386_eflags" size="4">
    <field name="CF" start="0" end="0"/><field name="" start="1" end="1"/><field name="PF" start="2" end="2"/>
    <field name="AF" start="4" end="4"/><field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
    <field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/><field name="DF" start="10" end="10"/>
    <field name="OF" start="11" end="11"/><field name="NT" start="14" end="14"/><field name="RF" start="16" end="16"/>
    <field name="VM" start="17" end="17"/><field name="AC" start="18" end="18"/><field name="VIF" start="19" end="19"/>
    <field name="VIP" start="20" end="20"/><field name="ID" start="21" end="21"/>
  </flags>
)";

// Each vector covers the same 16 bytes, such as 4 floats of 4 or 8 integers of 2, and vec128
// overlays them as views of one register. The vectors stand before the union because it refers to
// them by id.
constexpr const char* SSE_TYPES = R"(  <flags id="i386_mxcsr" size="4">
    <field name="IE" start="0" end="0"/><field name="DE" start="1" end="1"/><field name="ZE" start="2" end="2"/>
    <field name="OE" start="3" end="3"/><field name="UE" start="4" end="4"/><field name="PE" start="5" end="5"/>
    <field name="DAZ" start="6" end="6"/><field name="IM" start="7" end="7"/><field name="DM" start="8" end="8"/>
    <field name="ZM" start="9" end="9"/><field name="OM" start="10" end="10"/><field name="UM" start="11" end="11"/>
    <field name="PM" start="12" end="12"/><field name="FZ" start="15" end="15"/>
  </flags>
  <vector id="v4f" type="ieee_single" count="4"/>
  <vector id="v2d" type="ieee_double" count="2"/>
  <vector id="v16i8" type="int8" count="16"/>
  <vector id="v8i16" type="int16" count="8"/>
  <vector id="v4i32" type="int32" count="4"/>
  <vector id="v2i64" type="int64" count="2"/>
  <union id="vec128">
    <field name="v4_float" type="v4f"/><field name="v2_double" type="v2d"/><field name="v16_int8" type="v16i8"/>
    <field name="v8_int16" type="v8i16"/><field name="v4_int32" type="v4i32"/><field name="v2_int64" type="v2i64"/>
    <field name="uint128" type="uint128"/>
  </union>
)";

// Covers from up to but not including to. Slot 17 becomes a register named eflags with bitsize 32
// (4 * 8), type i386_eflags and regnum 17.
std::string register_lines(size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++)
        out += std::string("    <reg name=\"") + SLOTS[i].name + "\" bitsize=\"" + std::to_string(SLOTS[i].size * 8) +
               "\" type=\"" + type_of(i) + "\" regnum=\"" + std::to_string(i) + "\"" + group_of(i) + "/>\n";
    return out;
}

// gdb takes catch syscall only for an OS ABI it knows the calls of, and reads
// orig_rax, the call's number, from the "linux" feature: the layout is Linux's,
// the numbers are this kernel's own.
std::string make_description() {
    // The three ranges, 0 to 39, 40 to 56 and 57, together list each slot once. gdb looks features
    // up by these names, and each type block comes ahead of the registers that use it.
    return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n") +
           "  <architecture>i386:x86-64</architecture>\n  <osabi>GNU/Linux</osabi>\n" +
           "  <feature name=\"org.gnu.gdb.i386.core\">\n" + CORE_TYPES + register_lines(0, FIRST_SSE) + "  </feature>\n" +
           "  <feature name=\"org.gnu.gdb.i386.sse\">\n" + SSE_TYPES + register_lines(FIRST_SSE, ORIG_RAX) + "  </feature>\n" +
           "  <feature name=\"org.gnu.gdb.i386.linux\">\n" + register_lines(ORIG_RAX, ORIG_RAX + 1) +
           "  </feature>\n</target>\n";
}

}  // namespace

std::span<const RegisterSlot> register_slots() { return SLOTS; }

// The values follow each other with no separator, so gdb finds them by the sizes in the
// description alone.
std::string all_registers_hex(const CpuState& state) {
    std::string out;
    for (const auto& slot : SLOTS) out += hex(std::span(bytes_of(state, slot), slot.size));
    return out;
}

bool set_all_registers(CpuState& state, std::span<const uint8_t> bytes) {
    size_t total = 0;
    for (const auto& slot : SLOTS) total += slot.size;
    // Checked before the first store, so a wrong length leaves state untouched instead of half
    // changed.
    if (bytes.size() != total) return false;
    size_t at = 0;
    for (const auto& slot : SLOTS) {
        store(state, slot, bytes.data() + at);
        at += slot.size;
    }
    return true;
}

// The digits follow memory order, lowest byte first: an eflags of 0x246 gives "46020000". hex_out
// is left alone when the number is out of range.
bool register_bytes(const CpuState& state, uint64_t number, std::string& hex_out) {
    if (number >= std::size(SLOTS)) return false;
    hex_out = hex(std::span(bytes_of(state, SLOTS[number]), SLOTS[number].size));
    return true;
}

bool set_register(CpuState& state, uint64_t number, std::span<const uint8_t> bytes) {
    // The number is tested first, since the size test already indexes the table. eflags takes
    // exactly 4 bytes, not the 8 of its field.
    if (number >= std::size(SLOTS) || bytes.size() != SLOTS[number].size) return false;
    store(state, SLOTS[number], bytes.data());
    return true;
}

const std::string& target_description() {
    // Built on the first call and kept until the program ends, so the reference stays valid and
    // later calls return the same text.
    static const std::string description = make_description();
    return description;
}

}  // namespace hk::gdb
