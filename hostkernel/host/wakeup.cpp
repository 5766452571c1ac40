#include "host/wakeup.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace hk {
namespace {

constexpr int FIRST_FREE_FD = 3;  // above standard input, output and error

// A descriptor above the standard ones: made before they are known to be open
// (a global's, before main opens any closed one), it must not take their place.
int above_standard(int fd) {
    if (fd < 0 || fd >= FIRST_FREE_FD) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE_FD);
    close(fd);
    return moved;
}

}  // namespace

Wakeup::Wakeup() : fd_(above_standard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

void Wakeup::raise() const {
    uint64_t one = 1;
    if (fd_.valid()) (void)!write(fd_.get(), &one, sizeof one);
}

void Wakeup::reset() const {
    uint64_t count = 0;
    if (fd_.valid()) (void)!read(fd_.get(), &count, sizeof count);
}

int wait_woken(std::span<pollfd> fds, std::initializer_list<const Wakeup*> wakes, int timeout_ms,
               const sigset_t* mask) {
    if (fds.size() + wakes.size() > MAX_WAITED) {
        errno = EINVAL;
        return -1;
    }
    std::array<pollfd, MAX_WAITED> all;
    std::copy(fds.begin(), fds.end(), all.begin());
    size_t count = fds.size();
    int bound = timeout_ms;
    for (const Wakeup* wake : wakes) {
        if (!wake) continue;
        all[count++] = {wake->fd(), POLLIN, 0};
        if (wake->fd() < 0) bound = bound < 0 ? Wakeup::FALLBACK_MS : std::min(bound, Wakeup::FALLBACK_MS);
    }
    timespec limit{bound / 1000, (bound % 1000) * 1'000'000L};
    int ready = ppoll(all.data(), count, bound < 0 ? nullptr : &limit, mask);
    std::copy_n(all.begin(), fds.size(), fds.begin());
    return ready;
}

}  // namespace hk
