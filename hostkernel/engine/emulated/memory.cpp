// The image's memory: host pages behind each region, read and written directly.
#include <algorithm>
#include <cstring>

#include "engine/emulated/emulated_engine.h"

namespace hk {

bool EmulatedEngine::read(uint64_t address, std::span<uint8_t> out) {
    if (out.empty()) return true;
    const uint8_t* from = host_bytes(address, out.size(), UC_PROT_READ);
    if (from) std::memcpy(out.data(), from, out.size());
    return from != nullptr;
}

bool EmulatedEngine::write(uint64_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    uint8_t* to = host_bytes(address, bytes.size(), UC_PROT_WRITE);
    if (to) std::memcpy(to, bytes.data(), bytes.size());
    return to != nullptr;
}

// From the mapping table: the regions from address on, as far as each lets.
uint64_t EmulatedEngine::accessible_prefix(uint64_t address, uint64_t count, Access access) {
    uint32_t prot = access == Access::Write ? UC_PROT_READ | UC_PROT_WRITE : UC_PROT_READ;
    uint64_t done = 0;
    while (done < count) {
        uint64_t at = address + done;
        if (at < address) break;
        const Region* r = region_at(at);
        if (!r || (r->prot & prot) != prot) break;
        done += std::min<uint64_t>(r->end - at, count - done);
    }
    return done;
}

const Region* EmulatedEngine::region_at(uint64_t address) const {
    for (const auto& r : regions_)
        if (r.holds(address)) return &r;
    return nullptr;
}

// The host bytes behind size bytes from address, where one region holds them
// all and lets prot; else null.
uint8_t* EmulatedEngine::host_bytes(uint64_t address, size_t size, uint32_t prot) const {
    uint64_t last = address + size - 1;
    const Region* r = region_at(address);
    if (last < address || !r || !r->holds(last) || (r->prot & prot) != prot) return nullptr;
    return r->pages.bytes() + (address - r->start);
}

}  // namespace hk
