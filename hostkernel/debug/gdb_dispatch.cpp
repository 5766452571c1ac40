// The packets gdb may send, one row each, and the answers that come from the
// stub's own state; the answers through the engine are in gdb_image_packets.cpp.
#include <algorithm>
#include <cstdio>
#include <string>

#include "debug/gdb_registers.h"
#include "debug/gdb_stop_replies.h"
#include "debug/gdb_stub.h"

namespace hk {

using gdb::Schema;

// First match wins; no two rows take the same packet. A packet no row takes gets
// the empty reply, which gdb reads as "not offered".
const GdbStub::PacketRow GdbStub::PACKETS[] = {
    {"?", Match::Start, Schema::None, &GdbStub::last_stop},
    {"g", Match::Start, Schema::None, &GdbStub::registers_all},
    {"G", Match::Start, Schema::Hex, &GdbStub::set_registers_all},
    {"p", Match::Start, Schema::Number, &GdbStub::register_one},
    {"P", Match::Start, Schema::RegisterValue, &GdbStub::set_register_one},
    {"m", Match::Start, Schema::AddressLength, &GdbStub::read_memory},
    {"M", Match::Start, Schema::AddressLengthHex, &GdbStub::write_memory},
    {"X", Match::Start, Schema::AddressLengthBinary, &GdbStub::write_memory},
    {"c", Match::Start, Schema::OptionalAddress, &GdbStub::continue_at},
    {"s", Match::Start, Schema::OptionalAddress, &GdbStub::step_at},
    // A signal to deliver: the image has no handlers, so it goes on as with c or s.
    {"C", Match::Start, Schema::SignalAddress, &GdbStub::continue_at},
    {"S", Match::Start, Schema::SignalAddress, &GdbStub::step_at},
    {"Z", Match::Start, Schema::Breakpoint, &GdbStub::insert_breakpoint},
    {"z", Match::Start, Schema::Breakpoint, &GdbStub::remove_breakpoint},
    {"k", Match::Start, Schema::None, nullptr, {"", false, Resume::Kill}},
    {"D", Match::Start, Schema::None, nullptr, {"OK", true, Resume::Detach}},
    {"H", Match::Start, Schema::None, nullptr, {"OK"}},  // one thread: every choice is that one
    {"T", Match::Start, Schema::Thread, &GdbStub::thread_alive},
    {"qSupported", Match::Start, Schema::Text, &GdbStub::supported},
    {"qXfer:features:read:", Match::Start, Schema::Annex, &GdbStub::features},
    {"qAttached", Match::Whole, Schema::None, nullptr, {"0"}},  // the image was started for gdb: its quit kills it
    {"qC", Match::Whole, Schema::None, nullptr, {std::string("QC") + gdb::THREAD}},
    {"qfThreadInfo", Match::Whole, Schema::None, nullptr, {std::string("m") + gdb::THREAD}},
    {"qsThreadInfo", Match::Whole, Schema::None, nullptr, {"l"}},
    {"QStartNoAckMode", Match::Whole, Schema::None, &GdbStub::start_without_acks},
    // lldb's question of how many watchpoints there is room for: the debug registers.
    {"qWatchpointSupportInfo", Match::Start, Schema::None, nullptr, {"num:" + std::to_string(HARDWARE_SLOTS) + ";"}},
    {"QCatchSyscalls:", Match::Start, Schema::CatchList, &GdbStub::catch_calls},
    {"vCont?", Match::Whole, Schema::None, nullptr, {"vCont;c;C;s;S"}},
    {"vCont;", Match::Start, Schema::Action, &GdbStub::resume_action},
    {"vKill", Match::Start, Schema::None, nullptr, {"OK", true, Resume::Kill}},
};

GdbStub::Parsed GdbStub::parse(std::string_view packet) {
    for (const PacketRow& row : PACKETS) {
        if (row.match == Match::Whole ? packet != row.name : !packet.starts_with(row.name)) continue;
        std::optional<gdb::Params> params = gdb::read_params(row.schema, packet.substr(row.name.size()));
        if (!params) return {&row, {}, ERROR_SYNTAX};
        return {&row, std::move(*params), std::nullopt};
    }
    return {nullptr, {}, ""};
}

GdbStub::Reply GdbStub::handle(std::string_view packet) {
    Parsed parsed = parse(packet);
    if (parsed.refusal) return {*parsed.refusal};
    const PacketRow& row = *parsed.row;
    return row.handler ? (this->*row.handler)(parsed.params) : row.fixed;
}

GdbStub::Reply GdbStub::last_stop(const gdb::Params&) { return {last_stop_}; }

GdbStub::Reply GdbStub::thread_alive(const gdb::Params& params) {
    return {params.text == gdb::THREAD || params.text == "-1" ? "OK" : ERROR_SYNTAX};
}

GdbStub::Reply GdbStub::supported(const gdb::Params& params) {
    stop_reasons_ = params.text.find("swbreak+") != std::string_view::npos;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", gdb::PACKET_MAX);
    return {std::string("PacketSize=") + size +
            ";QStartNoAckMode+;qXfer:features:read+;QCatchSyscalls+;vContSupported+" +
            (stop_reasons_ ? ";swbreak+;hwbreak+" : "")};
}

// target.xml:OFFSET,LENGTH, in pieces: 'm' with more to come, 'l' for the last.
GdbStub::Reply GdbStub::features(const gdb::Params& params) {
    if (params.text != "target.xml") return {"E00"};
    const std::string& document = gdb::target_description();
    uint64_t offset = *params.address;
    if (offset >= document.size()) return {"l"};
    uint64_t count = std::min<uint64_t>(params.length, gdb::HEX_BYTES_MAX);
    std::string piece = document.substr(offset, count);
    bool last = offset + piece.size() >= document.size();
    return {(last ? "l" : "m") + gdb::escape(piece)};
}

GdbStub::Reply GdbStub::start_without_acks(const gdb::Params&) {
    send("OK");  // still acknowledged, as gdb expects
    acks_ = false;
    return {"", false};
}

// QCatchSyscalls:0 (none), :1 (all) or :1;N;N... (those numbers).
GdbStub::Reply GdbStub::catch_calls(const gdb::Params& params) {
    catch_all_ = params.text == "1" && params.numbers.empty();
    caught_ = std::set<uint64_t>(params.numbers.begin(), params.numbers.end());
    return {"OK"};
}

// The one thread's action: c or s, or C and S with a signal, which goes as with c and s.
GdbStub::Reply GdbStub::resume_action(const gdb::Params& params) {
    bool step = params.text == "s" || params.text == "S";
    return {"", false, step ? Resume::Step : Resume::Continue};
}

}  // namespace hk
