// Writing a whole buffer to a host descriptor, the one loop that every writer of
// hostkernel's shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hk {

// Writes all of bytes to fd, going on after a short write and after a signal
// that interrupts the call. Returns how many bytes were written: fewer than
// bytes.size() when the descriptor refused (errno says why; EIO for a write that
// took nothing), or when give_up is given and nonzero as a signal interrupts the
// call (errno EINTR): the run's end, which wakes a blocked write, ends it.
// Async-signal-safe.
size_t write_all(int fd, std::span<const uint8_t> bytes, const std::atomic<int>* give_up = nullptr);
size_t write_all(int fd, std::string_view text, const std::atomic<int>* give_up = nullptr);

// The same through send() with MSG_NOSIGNAL, for a socket: a peer that has gone
// is an error (EPIPE), not a SIGPIPE.
size_t send_all(int fd, std::span<const uint8_t> bytes, const std::atomic<int>* give_up = nullptr);
size_t send_all(int fd, std::string_view text, const std::atomic<int>* give_up = nullptr);

}  // namespace hk
