// The records a call wrote into the image, decoded for the trace as Linux
// programmers know them: a stat record, a batch of directory records, a time,
// the system's names. The bytes are the image's, as it got them (after a fault
// rule's changes), so a decoding never trusts them: a listing record whose length
// leads nowhere ends the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/service_table.h"

namespace hk {

// A text line shows at most this many records of a listing batch, then "...".
constexpr size_t ENTRIES_SHOWN = 4;

// One record of a getdents64 batch, its name up to its NUL (or to the record's end).
struct ListingRecord {
    uint64_t ino = 0;
    int64_t off = 0;
    uint16_t reclen = 0;
    uint8_t type = 0;
    std::string_view name;
};
// The records of a batch in order, until one whose length does not lead to another.
std::vector<ListingRecord> listing_records(std::span<const uint8_t> batch);

// A file mode as S_IFDIR|0755; a mode of no known type as octal.
std::string file_mode_text(uint32_t mode);
// DT_DIR, ...; null for a value that names no type.
const char* dirent_type_name(uint8_t type);

// The record an argument of this kind points to, as a text line shows it
// ({st_ino=..., st_mode=S_IFDIR|0755, ...}); nothing for a kind that has no record
// or bytes that are not one.
std::optional<std::string> record_text(Arg kind, std::span<const uint8_t> bytes);
// The same as a member of a JSON line (,"stat":{...}); nothing where there is none.
void record_json(std::string& out, Arg kind, std::span<const uint8_t> bytes);

}  // namespace hk
