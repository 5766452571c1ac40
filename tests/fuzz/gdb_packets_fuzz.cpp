// The gdb packet reader on any bytes: fed all at once or one byte at a time, it says
// the same; a packet it hands over was sent whole, with a checksum that matches.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "debug/gdb_packets.h"

namespace {

using hk::gdb::PacketReader;

std::vector<PacketReader::Event> drained(PacketReader& reader) {
    std::vector<PacketReader::Event> events;
    while (auto e = reader.next()) events.push_back(std::move(*e));
    return events;
}

// Whether bytes hold "$data#cc" with cc, in either case, the sum of data's bytes.
bool sent_with_its_checksum(std::string_view bytes, std::string_view data) {
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    const std::string opening = "$" + std::string(data) + "#";
    for (size_t at = bytes.find(opening); at != std::string_view::npos; at = bytes.find(opening, at + 1)) {
        std::string_view digits = bytes.substr(at + opening.size(), 2);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (digits.size() == 2 && ec == std::errc() && end == digits.data() + 2 && value == sum) return true;
    }
    return false;
}

bool same(const PacketReader::Event& a, const PacketReader::Event& b) { return a.kind == b.kind && a.data == b.data; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    PacketReader at_once, bytewise;
    at_once.feed(bytes);
    std::vector<PacketReader::Event> events = drained(at_once), one_by_one;
    for (char c : bytes) {
        bytewise.feed(std::string_view(&c, 1));
        for (auto& e : drained(bytewise)) one_by_one.push_back(std::move(e));
    }
    if (events.size() != one_by_one.size()) std::abort();
    for (size_t i = 0; i < events.size(); i++) {
        if (!same(events[i], one_by_one[i])) std::abort();
        if (events[i].kind != PacketReader::Kind::Packet) continue;
        if (events[i].data.size() > hk::gdb::PACKET_MAX || !sent_with_its_checksum(bytes, events[i].data)) std::abort();
    }
    return 0;
}
