// The exit statuses of hostkernel's own, beside the image's _exit status.
#pragma once

namespace hk {

constexpr int STATUS_POWERED_OFF = 0;
constexpr int STATUS_TIMEOUT = 124;
constexpr int STATUS_HOST_FAILURE = 125;
constexpr int STATUS_FAULTED = 126;
constexpr int STATUS_HANG_UP = 129;
constexpr int STATUS_INTERRUPTED = 130;

}  // namespace hk
