// What the services of files and folders share (kernel/*_services.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "abi/call.h"
#include "kernel/root_fs.h"

namespace hk {

class Kernel;

// The folder that a relative path starts at: the working folder for AT_FDCWD, or
// dirfd's folder; an absolute path leaves base as it is (kernel/open_services.cpp).
int relative_base(Kernel& k, int32_t dirfd, const std::string& path, Node& base);

// At most count bytes, as an injected max= allows.
inline uint64_t allowed(const Call& c, uint64_t count) { return c.changes.limit(count); }

}  // namespace hk
