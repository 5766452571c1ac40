// gdb's packets before anything answers them: each schema's parameters read as
// the remote protocol writes them, and the stub's packet table refuses what does
// not read. No engine runs: these are the stub's pure parts.
#include <gtest/gtest.h>

#include <sstream>

#include "debug/gdb_params.h"
#include "debug/gdb_stub.h"

namespace {

using hk::GdbStub;
using hk::gdb::Params;
using hk::gdb::Schema;

// Checks packet reading from the inside out, with tables of text and expected result. Parameter
// texts go straight to read_params under a named schema; whole packets then go to GdbStub::parse,
// which finds a row by name and gives back that row with either parameters or a refusal; last come
// rows that carry their own reply. No stub object is made, so no case depends on an earlier one.
// Results are compared with the equality of Params, and the text built here serves only to explain
// a mismatch.
std::string describe(const Params& p) {
    std::ostringstream out;
    // Hex stays in force for the whole stream, so lengths and numbers print in hex as well: an
    // expected 57 shows as 39.
    out << std::hex << "text '" << p.text << "' address ";
    // A missing address is told apart from address 0, which is a valid one.
    if (p.address) out << *p.address; else out << "none";
    out << " length " << p.length << " number " << p.number << " bytes";
    // The conversion to int matters: a uint8_t sent to a stream prints as a character, not a
    // number.
    for (uint8_t b : p.bytes) out << ' ' << int{b};
    out << " numbers";
    for (uint64_t n : p.numbers) out << ' ' << n;
    return out.str();
}

// One text under one schema. Fields that an expected Params leaves out hold their defaults, so a
// case also checks that reading set nothing more.
struct Reading {
    Schema schema;
    std::string text;
    std::optional<Params> read;  // none: the text does not read
};

// The result of a text that reads but carries nothing, as an empty Hex does; a text that does not
// read gives no Params at all.
const Params NOTHING{};

TEST(GdbParams, EachSchemaReadsItsGrammarAndRefusesWhatDoesNot) {
    // Numbers are hex without a prefix, so "39" is 57 and register "10" is 16, while byte strings
    // need digit pairs and keep their order. A stated length must match the decoded data: "}]:,"
    // is four characters but three bytes, as ']' (0x5d) xor 0x20 gives 0x7d. In a CatchList the
    // first "1" is the switch and goes to text, so "1;1;2a" lists 1 and 0x2a. An Action is read
    // only up to its first entry, without its thread, and C or S needs two signal digits, which is
    // why "C5" is refused.
    const std::vector<Reading> cases = {
        {Schema::None, "anything;at:all", NOTHING},
        {Schema::Text, ":multiprocess+;swbreak+", Params{.text = ":multiprocess+;swbreak+"}},
        {Schema::Thread, "1", Params{.text = "1"}},
        {Schema::Thread, "-1", Params{.text = "-1"}},
        {Schema::Thread, "zz", std::nullopt},
        {Schema::Thread, "", std::nullopt},
        {Schema::Number, "39", Params{.number = 57}},
        {Schema::Number, "", std::nullopt},
        {Schema::Number, "11112222333344445", std::nullopt},  // more than 64 bits
        {Schema::Hex, "", NOTHING},
        {Schema::Hex, "00fF", Params{.bytes = {0x00, 0xff}}},
        {Schema::Hex, "0", std::nullopt},
        {Schema::RegisterValue, "10=0000002000000000", Params{.number = 16, .bytes = {0, 0, 0, 0x20, 0, 0, 0, 0}}},
        {Schema::RegisterValue, "10=", Params{.number = 16}},  // no bytes: the register decides
        {Schema::RegisterValue, "10", std::nullopt},
        {Schema::RegisterValue, "=00", std::nullopt},
        {Schema::RegisterValue, "10=0", std::nullopt},
        {Schema::AddressLength, "20000000,4", Params{.address = 0x20000000, .length = 4}},
        {Schema::AddressLength, "ffffffffff600000,10", Params{.address = 0xffffffffff600000, .length = 16}},
        {Schema::AddressLength, "20000000", std::nullopt},
        {Schema::AddressLength, "20000000,", std::nullopt},
        {Schema::AddressLength, ",4", std::nullopt},
        {Schema::AddressLength, "zz,4", std::nullopt},
        {Schema::AddressLength, "20000000,4,5", std::nullopt},
        {Schema::AddressLength, "11112222333344445,1", std::nullopt},
        {Schema::AddressLengthHex, "20000000,2:abCD", Params{.address = 0x20000000, .length = 2, .bytes = {0xab, 0xcd}}},
        {Schema::AddressLengthHex, "20000000,0:", Params{.address = 0x20000000}},
        {Schema::AddressLengthHex, "20000000,0", std::nullopt},
        {Schema::AddressLengthHex, "20000000,1:0", std::nullopt},
        {Schema::AddressLengthHex, "20000000,2:00", std::nullopt},  // shorter than said
        {Schema::AddressLengthHex, "20000000,1:0000", std::nullopt},  // longer than said
        {Schema::AddressLengthHex, "1:2,3:4", std::nullopt},
        // Binary data may hold ':' and ','; '}' escapes the byte after it (xor 0x20).
        {Schema::AddressLengthBinary, "20000000,3:}]:,", Params{.address = 0x20000000, .length = 3, .bytes = {0x7d, ':', ','}}},
        {Schema::AddressLengthBinary, "20000000,1:}", std::nullopt},
        {Schema::AddressLengthBinary, "20000000,2:H", std::nullopt},
        {Schema::Breakpoint, "0,20000000,1", Params{.text = "0", .address = 0x20000000, .number = 1}},
        {Schema::Breakpoint, "1,20000000,1;X2,ab", Params{.text = "1", .address = 0x20000000, .number = 1}},
        {Schema::Breakpoint, "2,20000000,1", Params{.text = "2", .address = 0x20000000, .number = 1}},
        {Schema::Breakpoint, "0,20000000", std::nullopt},
        {Schema::Breakpoint, "0,20000000,zz", std::nullopt},
        {Schema::Breakpoint, "0,1,2,3", std::nullopt},
        {Schema::OptionalAddress, "", NOTHING},
        {Schema::OptionalAddress, "20000010", Params{.address = 0x20000010}},
        {Schema::OptionalAddress, "zz", std::nullopt},
        {Schema::SignalAddress, "05", Params{.number = 5}},
        {Schema::SignalAddress, "05;", Params{.number = 5}},
        {Schema::SignalAddress, "0b;20000000", Params{.address = 0x20000000, .number = 11}},
        {Schema::SignalAddress, ";20000000", std::nullopt},
        {Schema::SignalAddress, "05;zz", std::nullopt},
        {Schema::Annex, "target.xml:0,fff", Params{.text = "target.xml", .address = 0, .length = 0xfff}},
        {Schema::Annex, "target.xml:10", std::nullopt},
        {Schema::Annex, "target.xml", std::nullopt},
        {Schema::CatchList, "0", Params{.text = "0"}},
        {Schema::CatchList, "1", Params{.text = "1"}},
        {Schema::CatchList, "1;1;2a", Params{.text = "1", .numbers = {1, 0x2a}}},
        {Schema::CatchList, "", std::nullopt},
        {Schema::CatchList, "1;", std::nullopt},
        {Schema::CatchList, "1;;2", std::nullopt},
        {Schema::CatchList, "0;1", std::nullopt},
        {Schema::CatchList, "00", std::nullopt},
        {Schema::CatchList, "10", std::nullopt},
        {Schema::CatchList, "2", std::nullopt},
        {Schema::Action, "c", Params{.text = "c"}},
        {Schema::Action, "s:1;c", Params{.text = "s"}},
        {Schema::Action, "C0b", Params{.text = "C", .number = 11}},
        {Schema::Action, "S05:1", Params{.text = "S", .number = 5}},
        {Schema::Action, "C5", std::nullopt},
        {Schema::Action, "c0", std::nullopt},
        {Schema::Action, "x", std::nullopt},
        {Schema::Action, "", std::nullopt},
    };
    for (const Reading& c : cases) {
        std::optional<Params> read = hk::gdb::read_params(c.schema, c.text);
        // All cases share the assertions below, so the trace is what tells which schema and text
        // failed.
        SCOPED_TRACE("schema " + std::to_string(static_cast<int>(c.schema)) + ", text '" + c.text + "'");
        // Both must read or both must fail. A mismatch ends the test here, because the comparison
        // below dereferences both sides.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? describe(*read) : "");
        // A text refused as expected has no parameters to compare.
        if (read) {
            EXPECT_TRUE(*read == *c.read) << describe(*read) << "\nnot\n" << describe(*c.read);
        }
    }
}

// A packet and one of three outcomes: an empty refusal when no row takes its name, E01 when a row
// does but the rest does not read, and no refusal when both succeed.
struct Taken {
    std::string packet;
    std::optional<std::string> refusal;  // none: a row takes it and its parameters read
    // Defaulted so that refused packets can leave it out; for an accepted packet such as "?" it
    // states that the parameters stay empty.
    Params params = {};
};

// The table picks the row by the packet's name (whole, or how it starts) and reads
// the rest by that row's schema: a packet of another grammar is refused as gdb's
// remote protocol says, "" for one not offered and E01 for a malformed one.
TEST(GdbParams, ThePacketTableRefusesWhatNoRowTakesOrReads) {
    // The name decides the row before any parameter is read. "zorro" starts with z, so that row
    // takes it and "orro" fails as a breakpoint, giving E01; "qCx" is no whole name and gets the
    // empty refusal. Separators can belong to the name: "vCont" alone is not offered, but
    // "vCont;x" reaches a row and fails on its action. In "X20000000,1:}h" the escaped 'h' (0x68)
    // xor 0x20 is 0x48, 'H'.
    const std::vector<Taken> cases = {
        {"", ""},
        {"qFrobnicate", ""},
        // A name taken whole takes nothing more.
        {"qAttachedx", ""},
        {"qCx", ""},
        {"qfThreadInfox", ""},
        {"qsThreadInfox", ""},
        {"QStartNoAckModex", ""},
        {"vCont?x", ""},
        {"vCont", ""},
        {"QCatchSyscalls", ""},
        {"mzz,4", "E01"},
        {"m20000000", "E01"},
        {"M20000000,0", "E01"},
        {"X20000000,1:}", "E01"},
        {"pzz", "E01"},
        {"P0", "E01"},
        {"G0", "E01"},
        {"Z0,20000000", "E01"},
        {"zorro", "E01"},
        {"czz", "E01"},
        {"C05;zz", "E01"},
        {"Tzz", "E01"},
        {"QCatchSyscalls:1;", "E01"},
        {"vCont;x", "E01"},
        {"qXfer:features:read:target.xml:10", "E01"},
        {"m20000000,4", std::nullopt, Params{.address = 0x20000000, .length = 4}},
        {"X20000000,1:}h", std::nullopt, Params{.address = 0x20000000, .length = 1, .bytes = {'H'}}},
        {"s20000010", std::nullopt, Params{.address = 0x20000010}},
        {"S05", std::nullopt, Params{.number = 5}},
        {"Z2,20000000,1", std::nullopt, Params{.text = "2", .address = 0x20000000, .number = 1}},
        {"qSupported:swbreak+", std::nullopt, Params{.text = ":swbreak+"}},
        {"qXfer:features:read:target.xml:0,10", std::nullopt, Params{.text = "target.xml", .address = 0, .length = 16}},
        {"QCatchSyscalls:1;2", std::nullopt, Params{.text = "1", .numbers = {2}}},
        {"vCont;C0b:1", std::nullopt, Params{.text = "C", .number = 11}},
        {"Hg0", std::nullopt},
        {"?", std::nullopt},
    };
    for (const Taken& c : cases) {
        GdbStub::Parsed parsed = GdbStub::parse(c.packet);
        SCOPED_TRACE("packet '" + c.packet + "'");
        EXPECT_EQ(parsed.refusal, c.refusal);
        // A missing row goes with the empty refusal and nothing else. An absent refusal does not
        // equal "", so accepted packets must have a row, and so must those refused with E01.
        EXPECT_EQ(parsed.row == nullptr, c.refusal == "");
        // Parameters are compared for accepted packets only; what they hold after a refusal is
        // left open.
        if (!c.refusal) {
            EXPECT_TRUE(parsed.params == c.params) << describe(parsed.params);
        }
    }
}

// The packets whose answer is always the same are answered by the table itself.
TEST(GdbParams, TheTableAnswersTheFixedPacketsItself) {
    // The reply text, whether it is sent at all, and how the packet ends the stop, if it does. The
    // flag is needed because an empty text can also be a real reply, the one that means a packet
    // is not supported.
    struct Fixed {
        std::string packet;
        std::string text;
        bool sent;
        std::optional<hk::Resume> resume;
    };
    // k kills without a reply, whereas vKill and D are answered OK as well as ending the stop. The
    // thread list comes in two steps, "m1" naming the one thread and "l" closing the list, and qC
    // names the same thread 1. The vCont? reply offers c, C, s and S, the same four letters that
    // the Action schema reads.
    const std::vector<Fixed> cases = {
        {"k", "", false, hk::Resume::Kill},
        {"vKill;1", "OK", true, hk::Resume::Kill},
        {"D", "OK", true, hk::Resume::Detach},
        {"D;1", "OK", true, hk::Resume::Detach},
        {"Hc-1", "OK", true, std::nullopt},
        {"qAttached", "0", true, std::nullopt},
        {"qC", "QC1", true, std::nullopt},
        {"qfThreadInfo", "m1", true, std::nullopt},
        {"qsThreadInfo", "l", true, std::nullopt},
        {"vCont?", "vCont;c;C;s;S", true, std::nullopt},
    };
    for (const Fixed& c : cases) {
        GdbStub::Parsed parsed = GdbStub::parse(c.packet);
        SCOPED_TRACE("packet '" + c.packet + "'");
        // Stops the test on a packet without a row, since the checks below go through that
        // pointer.
        ASSERT_NE(parsed.row, nullptr);
        // A row with a fixed reply has no handler, so the answer can be read from the table
        // without running a stub.
        EXPECT_EQ(parsed.row->handler, nullptr);
        EXPECT_EQ(parsed.row->fixed.text, c.text);
        EXPECT_EQ(parsed.row->fixed.sent, c.sent);
        // An absent value means that the packet is answered and nothing resumes.
        EXPECT_EQ(parsed.row->fixed.resume, c.resume);
    }
}

}  // namespace
