// The register contract of a request: every argument register that its service
// does not take is 0, 32-bit signed arguments are sign-extended, 32-bit unsigned
// ones zero-extended.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "abi/service_table.h"

namespace hk {

// What the request breaks, in words; empty when it keeps its row's contract.
std::string contract_violation(const ServiceRow& row, const std::array<uint64_t, 6>& args);

}  // namespace hk
