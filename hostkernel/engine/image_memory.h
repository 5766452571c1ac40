// The image's memory as hostkernel sees it: what the kernel's services and the
// debugger read and write, whichever engine holds it.
#pragma once

#include <cstdint>
#include <span>

namespace hk {

enum class Access { Read, Write };

class ImageMemory {
public:
    virtual ~ImageMemory() = default;
    // Whole transfers or nothing; false when any byte is not accessible.
    virtual bool read(uint64_t address, std::span<uint8_t> out) = 0;
    virtual bool write(uint64_t address, std::span<const uint8_t> bytes) = 0;
    // How many of count bytes from address, from the first on, hostkernel may read
    // (or write): what read (or write) would accept, found without changing the
    // image's memory. Access is by page, so this ends at a page boundary or at count.
    virtual uint64_t accessible_prefix(uint64_t address, uint64_t count, Access access) = 0;
};

}  // namespace hk
