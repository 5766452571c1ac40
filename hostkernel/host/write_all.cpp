/*
 * Pushes a whole buffer through a descriptor with one loop, whichever call does the writing. The
 * text forms recast their characters as bytes and go to the byte forms, which hand the loop either
 * write() or a send() wrapper of the same signature.
 */
#include "host/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hk {
namespace {

using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);

ssize_t send_quietly(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

size_t write_through(WriteCall call, int fd, std::span<const uint8_t> bytes, const std::atomic<int>* give_up) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = call(fd, bytes.data() + done, bytes.size() - done);
        // The flag counts only once a signal has interrupted the call, so a nonzero give_up does
        // not stop writes that still make progress.
        if (n < 0 && errno == EINTR && !(give_up && give_up->load())) continue;
        if (n <= 0) {
            // A call that returns 0 sets no errno, so one is supplied for the caller.
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

size_t write_all(int fd, std::span<const uint8_t> bytes, const std::atomic<int>* give_up) {
    return write_through(::write, fd, bytes, give_up);
}

size_t write_all(int fd, std::string_view text, const std::atomic<int>* give_up) {
    return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), give_up);
}

size_t send_all(int fd, std::span<const uint8_t> bytes, const std::atomic<int>* give_up) {
    return write_through(send_quietly, fd, bytes, give_up);
}

size_t send_all(int fd, std::string_view text, const std::atomic<int>* give_up) {
    return send_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), give_up);
}

}  // namespace hk
