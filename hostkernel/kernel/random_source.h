// Where the random devices' bytes come from: a seeded generator, or a host file's
// bytes in order and then end of device.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "result.h"
#include "unique_fd.h"

namespace hk {

class RandomSource {
public:
    // From here on, the bytes of the host file at path.
    Result<void> open_file(const std::string& path);
    void seed(uint64_t seed) { engine_.seed(seed); }
    // Bytes produced; 0 once a file source is used up.
    size_t fill(std::span<uint8_t> out);

private:
    UniqueFd file_;
    std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace hk
