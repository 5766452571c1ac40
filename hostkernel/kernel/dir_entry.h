// One record of a folder's listing, as the host's folders and /dev give it, and
// where a getdents64 record (Linux's linux_dirent64) keeps each of its fields.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hk {

constexpr size_t DIRENT_INO_AT = offsetof(struct dirent64, d_ino);
constexpr size_t DIRENT_OFF_AT = offsetof(struct dirent64, d_off);
constexpr size_t DIRENT_RECLEN_AT = offsetof(struct dirent64, d_reclen);
constexpr size_t DIRENT_TYPE_AT = offsetof(struct dirent64, d_type);
constexpr size_t DIRENT_NAME_AT = offsetof(struct dirent64, d_name);

// The length of a record for a name of this many bytes: the name, its NUL, and
// padding to a multiple of 8.
constexpr size_t dirent_length(size_t name_length) { return (DIRENT_NAME_AT + name_length + 1 + 7) & ~size_t{7}; }

struct DirEntry {
    std::string name;
    uint64_t ino;
    uint8_t type;
};

}  // namespace hk
