// One record of a folder's listing, as the host's folders and /dev give it.
#pragma once

#include <cstdint>
#include <string>

namespace hk {

struct DirEntry {
    std::string name;
    uint64_t ino;
    uint8_t type;
};

}  // namespace hk
