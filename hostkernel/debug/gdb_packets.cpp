/*
 * Turns reply text into framed packets, and the raw bytes that gdb sends into events. On the way
 * out, hex and escape encode what a packet carries and frame adds the checksum; on the way in,
 * unhex, unescape and hex_number decode it. PacketReader::feed runs a three-state machine over the
 * incoming bytes and queues events, which next hands out in order of arrival. The checksum covers
 * the data as sent, so a packet's data still holds its escapes when it comes out.
 */
#include "debug/gdb_packets.h"

namespace hk::gdb {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";
constexpr uint8_t ESCAPE = '}';
constexpr uint8_t ESCAPE_XOR = 0x20;
constexpr char INTERRUPT = 0x03;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The sum wraps at 256: "OK" is 0x4f + 0x4b = 0x9a, so frame makes "$OK#9a" of it.
uint8_t checksum(std::string_view data) {
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string frame(std::string_view data) {
    uint8_t sum = checksum(data);
    std::string out = "$";
    out += data;
    out += '#';
    out += DIGITS[sum >> 4];
    out += DIGITS[sum & 15];
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

std::string hex(std::string_view text) {
    return hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// An odd count leaves out as it was, but a bad digit leaves the pairs decoded before it, so out
// means something only on true.
bool unhex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit_value(text[i]), low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

std::optional<uint64_t> hex_number(std::string_view text) {
    // Sixteen digits fill 64 bits exactly, so the shift below loses none.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

std::string escape(std::string_view data) {
    std::string out;
    for (char c : data) {
        // A bare '#' would end the packet early, and '*' in a reply announces a run length. '#'
        // (0x23) goes out as '}' and 0x03.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += static_cast<char>(ESCAPE);
            c = static_cast<char>(c ^ ESCAPE_XOR);
        }
        out += c;
    }
    return out;
}

bool unescape(std::string_view data, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t i = 0; i < data.size(); i++) {
        auto b = static_cast<uint8_t>(data[i]);
        if (b == ESCAPE) {
            if (++i == data.size()) return false;
            b = static_cast<uint8_t>(data[i]) ^ ESCAPE_XOR;
        }
        out.push_back(b);
    }
    return true;
}

// The state outlives the call, so a packet may arrive cut at any byte.
void PacketReader::feed(std::string_view bytes) {
    for (char c : bytes) {
        switch (state_) {
            case State::Between:
                if (c == '$') {
                    state_ = State::Data;
                    data_.clear();
                    too_long_ = false;
                } else if (c == '+') {
                    events_.push_back({Kind::Ack, {}});
                } else if (c == '-') {
                    events_.push_back({Kind::Nak, {}});
                } else if (c == INTERRUPT) {
                    events_.push_back({Kind::Interrupt, {}});
                }
                break;  // anything else between packets is noise
            case State::Data:
                if (c == '#') {
                    state_ = State::Checksum;
                    sum_.clear();
                } else if (data_.size() < PACKET_MAX) {
                    data_ += c;
                } else {
                    // The state stays Data until '#', so the rest of an overlong packet is not
                    // taken for acknowledgements or interrupts.
                    too_long_ = true;
                }
                break;
            case State::Checksum:
                sum_ += c;
                if (sum_.size() == 2) end_packet();
                break;
        }
    }
}

void PacketReader::end_packet() {
    state_ = State::Between;
    std::optional<uint64_t> sum = hex_number(sum_);
    // Comes before the checksum test, since data_ was cut at PACKET_MAX and its sum says nothing
    // about the packet.
    if (too_long_) {
        events_.push_back({Kind::TooLong, {}});
    } else if (!sum || *sum != checksum(data_)) {
        events_.push_back({Kind::BadChecksum, {}});
    } else {
        events_.push_back({Kind::Packet, std::move(data_)});
    }
    data_.clear();
}

std::optional<PacketReader::Event> PacketReader::next() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

}  // namespace hk::gdb
