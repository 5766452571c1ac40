// The register contract of a request: every argument register that its service
// does not take is 0, 32-bit signed arguments are sign-extended, 32-bit unsigned
// ones zero-extended.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "abi/service_table.h"
#include "result.h"

namespace hk {

// Whether the request keeps its row's contract; the error says what it breaks and,
// on a line of its own, where the value is the poison that the answer to one of
// the first calls_poisoned calls left (0: none was poisoned), whose it is. No
// allocation when it is kept.
Result<void> check_contract(const ServiceRow& row, const std::array<uint64_t, 6>& args, uint64_t calls_poisoned);

}  // namespace hk
