/*
 * Appends JSON pieces to a string that the caller owns and keeps building; nothing here is
 * buffered or closed. The member functions write the key first and then the value, and the comma
 * depends on the last character already in the string.
 */
#include "observe/json_values.h"

#include <cinttypes>
#include <cstdio>

namespace hk {

void json_string(std::string& out, std::string_view bytes) {
    out += '"';
    for (unsigned char b : bytes) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7f) {
            out += static_cast<char>(b);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        }
    }
    out += '"';
}

void json_signed(std::string& out, int64_t v) {
    // The limit is cast before it is negated, since negating the unsigned constant would wrap.
    // 9007199254740992 is written bare, 9007199254740993 in quotes.
    bool exact = v >= -static_cast<int64_t>(JSON_EXACT_MAX) && v <= static_cast<int64_t>(JSON_EXACT_MAX);
    out += exact ? std::to_string(v) : "\"" + std::to_string(v) + "\"";
}

void json_unsigned(std::string& out, uint64_t v) {
    out += v <= JSON_EXACT_MAX ? std::to_string(v) : "\"" + std::to_string(v) + "\"";
}

void json_address(std::string& out, uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"0x%" PRIx64 "\"", v);
    out += buf;
}

void json_key(std::string& out, std::string_view key) {
    if (!out.empty() && out.back() != '{') out += ',';
    json_string(out, key);
    out += ':';
}

void json_string_member(std::string& out, std::string_view key, std::string_view bytes) {
    json_key(out, key);
    json_string(out, bytes);
}

void json_signed_member(std::string& out, std::string_view key, int64_t v) {
    json_key(out, key);
    json_signed(out, v);
}

void json_unsigned_member(std::string& out, std::string_view key, uint64_t v) {
    json_key(out, key);
    json_unsigned(out, v);
}

}  // namespace hk
