/*
 * Reads the text after a packet's name into a Params, by the grammar that a Schema value picks.
 * read_params starts from an empty Params, read sends the text to one small parser, and the
 * parsers are built from split and the two forms of number. A failure anywhere drops the whole
 * Params, so the parsers may leave it half filled. The text field is a view into the caller's
 * buffer, which must outlive the result.
 */
#include "debug/gdb_params.h"

#include "debug/gdb_packets.h"

namespace hk::gdb {
namespace {

// "a,b" split at the first separator; false without one.
bool split(std::string_view text, char separator, std::string_view& left, std::string_view& right) {
    // Without a separator left and right keep their values, which signal_address relies on.
    size_t at = text.find(separator);
    if (at == std::string_view::npos) return false;
    left = text.substr(0, at);
    right = text.substr(at + 1);
    return true;
}

bool number(std::string_view text, uint64_t& out) {
    std::optional<uint64_t> n = hex_number(text);
    if (n) out = *n;
    return n.has_value();
}

// Unlike the form above, this one clears out when the text is no number.
bool number(std::string_view text, std::optional<uint64_t>& out) {
    out = hex_number(text);
    return out.has_value();
}

// Nothing, or a number.
bool optional_number(std::string_view text, std::optional<uint64_t>& out) { return text.empty() || number(text, out); }

bool thread(std::string_view text, Params& p) {
    p.text = text;
    return text == "-1" || hex_number(text);
}

bool register_value(std::string_view text, Params& p) {
    std::string_view n, value;
    return split(text, '=', n, value) && number(n, p.number) && unhex(value, p.bytes);
}

// On success the address is always set, so the handlers for memory packets read it without a test.
bool address_length(std::string_view text, Params& p) {
    std::string_view address, length;
    return split(text, ',', address, length) && number(address, p.address) && number(length, p.length);
}

bool address_length_data(std::string_view text, Params& p, bool binary) {
    std::string_view where, data;
    // The data may itself hold ':', since the split is at the first one. The length counts decoded
    // bytes: "1000,2:abcd" passes with ab and cd, "1000,3:abcd" is refused.
    return split(text, ':', where, data) && address_length(where, p) &&
           (binary ? unescape(data, p.bytes) : unhex(data, p.bytes)) && p.bytes.size() == p.length;
}

bool breakpoint(std::string_view text, Params& p) {
    std::string_view rest, address, kind;
    // Without a ';' find gives npos and substr keeps the whole kind. The type is not checked here;
    // GdbStub::breakpoint answers an unknown one with an empty reply.
    return split(text, ',', p.text, rest) && split(rest, ',', address, kind) && number(address, p.address) &&
           number(kind.substr(0, kind.find(';')), p.number);
}

bool signal_address(std::string_view text, Params& p) {
    // The signal starts as the whole text, so "05" reads as signal 5 with no address; "05;" does
    // too, and "05;401000" adds one.
    std::string_view signal = text, address;
    split(text, ';', signal, address);  // the address may be left out
    return number(signal, p.number) && optional_number(address, p.address);
}

bool annex(std::string_view text, Params& p) {
    std::string_view range;
    return split(text, ':', p.text, range) && address_length(range, p);
}

bool catch_list(std::string_view text, Params& p) {
    p.text = text.substr(0, 1);
    if (text == "0") return true;
    if (!text.starts_with('1')) return false;
    // Each round takes one ';' and one number: "1;0;3c" gives 0 and 0x3c. "1" alone gives an empty
    // list, while "1;" fails on its empty item.
    for (std::string_view list = text.substr(1); !list.empty();) {
        if (list[0] != ';') return false;
        list.remove_prefix(1);
        std::string_view item = list.substr(0, list.find(';'));
        if (!number(item, p.numbers.emplace_back())) return false;
        list.remove_prefix(item.size());
    }
    return true;
}

// The first action only: the image is one thread.
bool action(std::string_view text, Params& p) {
    std::string_view first = text.substr(0, text.find(';'));
    // "C05:1;c" is cut to "C05:1", then to "C05", giving the letter C and signal 5.
    first = first.substr(0, first.find(':'));
    p.text = first.substr(0, 1);
    if (first == "c" || first == "s") return true;
    // The size test comes first, so an empty action is refused before its first character is read.
    return first.size() == 3 && (first[0] == 'C' || first[0] == 'S') && number(first.substr(1), p.number);
}

bool read(Schema schema, std::string_view text, Params& p) {
    switch (schema) {
        case Schema::None: return true;
        case Schema::Text: p.text = text; return true;
        case Schema::Thread: return thread(text, p);
        case Schema::Number: return number(text, p.number);
        case Schema::Hex: return unhex(text, p.bytes);
        case Schema::RegisterValue: return register_value(text, p);
        case Schema::AddressLength: return address_length(text, p);
        case Schema::AddressLengthHex: return address_length_data(text, p, false);
        case Schema::AddressLengthBinary: return address_length_data(text, p, true);
        case Schema::Breakpoint: return breakpoint(text, p);
        case Schema::OptionalAddress: return optional_number(text, p.address);
        case Schema::SignalAddress: return signal_address(text, p);
        case Schema::Annex: return annex(text, p);
        case Schema::CatchList: return catch_list(text, p);
        case Schema::Action: return action(text, p);
    }
    return false;
}

}  // namespace

std::optional<Params> read_params(Schema schema, std::string_view text) {
    Params p;
    if (!read(schema, text, p)) return std::nullopt;
    return p;
}

}  // namespace hk::gdb
