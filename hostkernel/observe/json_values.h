// Values written into a JSON trace line. Every integer is exact for jq, whose
// numbers are doubles: a JSON number within +-2^53, beyond that a string of its
// decimal digits; an address is always a string of hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hk {

// Integers that jq holds exactly: from -2^53 to 2^53.
constexpr uint64_t JSON_EXACT_MAX = uint64_t{1} << 53;

// Bytes as a JSON string: printable ASCII as is, '"' and '\' escaped, every other
// byte as \u00XX (so 0x80-0xff stand for themselves, not for UTF-8).
void json_string(std::string& out, std::string_view bytes);
void json_signed(std::string& out, int64_t v);
void json_unsigned(std::string& out, uint64_t v);
// "0x7ffc0010", lower-case, no leading zeros.
void json_address(std::string& out, uint64_t v);
// ,"key": with the comma unless the member is the object's first (out ends in '{').
void json_key(std::string& out, std::string_view key);
// ,"key":value, the value written as above.
void json_string_member(std::string& out, std::string_view key, std::string_view bytes);
void json_signed_member(std::string& out, std::string_view key, int64_t v);
void json_unsigned_member(std::string& out, std::string_view key, uint64_t v);

}  // namespace hk
