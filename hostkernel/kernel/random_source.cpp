// Where the random devices' bytes come from.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/random_source.h"

namespace hk {

// Serves random bytes from a Mersenne Twister until a host file is opened, which then takes its
// place for every later fill.
Result<void> RandomSource::open_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"cannot open random source " + path + ": " + std::strerror(errno)};
    file_.reset(fd);
    return {};
}

size_t RandomSource::fill(std::span<uint8_t> out) {
    if (file_.valid()) {
        ssize_t n = ::read(file_.get(), out.data(), out.size());
        // A failed read gives 0, just as the file's end does; a short one gives its count.
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (auto& b : out) b = static_cast<uint8_t>(engine_());
    return out.size();
}

}  // namespace hk
