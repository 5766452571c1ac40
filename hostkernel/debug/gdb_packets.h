// The framing of gdb's remote protocol: packets "$data#cc" with a checksum, the
// acknowledgements "+" and "-", the interrupt byte 0x03, and the hex and binary
// encodings that packets carry. Pure functions and one reader, no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hk::gdb {

// The longest packet either side sends, as qSupported announces it (in hex there).
constexpr size_t PACKET_MAX = 0x4000;
// The most bytes a reply sends in hex (two digits a byte), with room for its framing.
constexpr size_t HEX_BYTES_MAX = (PACKET_MAX - 8) / 2;

uint8_t checksum(std::string_view data);
// "$data#cc".
std::string frame(std::string_view data);

std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view text);
// Pairs of hex digits; false on anything else or an odd count.
bool unhex(std::string_view text, std::vector<uint8_t>& out);
// 1 to 16 hex digits.
std::optional<uint64_t> hex_number(std::string_view text);
// Binary data as packets carry it: '#', '$', '}' and '*' as '}' and the byte xor 0x20.
std::string escape(std::string_view data);
// False on a '}' with nothing after it.
bool unescape(std::string_view data, std::vector<uint8_t>& out);

// Cuts the bytes that gdb sends into what it says.
class PacketReader {
public:
    enum class Kind {
        Packet,       // a whole packet whose checksum holds: its data
        BadChecksum,  // a whole packet whose checksum does not
        TooLong,      // a packet longer than PACKET_MAX, dropped
        Ack,
        Nak,
        Interrupt,    // the byte 0x03 between packets: Ctrl-C
    };
    struct Event {
        Kind kind;
        std::string data;
    };

    void feed(std::string_view bytes);
    std::optional<Event> next();

private:
    enum class State { Between, Data, Checksum };
    void end_packet();

    State state_ = State::Between;
    std::string data_;
    std::string sum_;
    bool too_long_ = false;
    std::deque<Event> events_;
};

}  // namespace hk::gdb
