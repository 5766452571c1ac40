#include "console/console.h"

#include <algorithm>
#include <cstring>

namespace hk {
namespace {
constexpr size_t HOST_READ_SIZE = 4096;
}  // namespace

int64_t ScriptSource::read(std::span<uint8_t> out) {
    while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) {
        next_++;
        offset_ = 0;
    }
    if (next_ == chunks_.size()) return 0;
    const std::string& chunk = chunks_[next_];
    size_t n = std::min(out.size(), chunk.size() - offset_);
    if (n == 0) return 0;  // an empty span's data() may be null
    std::memcpy(out.data(), chunk.data() + offset_, n);
    offset_ += n;
    return static_cast<int64_t>(n);
}

int64_t Console::read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    // A source that hands over lines itself is read as it is, line mode or not.
    if (mode_ == ConsoleMode::Line && !source_.hands_over_lines()) return read_line(out);
    if (ended_) return 0;
    int64_t n = source_.read(out);
    if (n == ConsoleSource::kRunEnded) return n;
    // Input that fails (a descriptor that cannot be read) can give nothing more: it has ended.
    if (n <= 0) {
        ended_ = true;
        return 0;
    }
    return n;
}

int64_t Console::serve_pending(std::span<uint8_t> out, size_t limit) {
    size_t n = std::min(out.size(), limit);
    if (n == 0) return 0;  // an empty vector's data() may be null, which memcpy must not get
    std::memcpy(out.data(), pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return static_cast<int64_t>(n);
}

int64_t Console::read_line(std::span<uint8_t> out) {
    for (;;) {
        auto newline = std::find(pending_.begin(), pending_.end(), '\n');
        if (newline != pending_.end()) return serve_pending(out, static_cast<size_t>(newline - pending_.begin()) + 1);
        // A line that never ends is handed over in pieces, as a terminal's line limit would.
        if (ended_ || pending_.size() >= LINE_MAX_BYTES) return serve_pending(out, pending_.size());
        uint8_t chunk[HOST_READ_SIZE];
        int64_t n = source_.read(chunk);
        if (n == ConsoleSource::kRunEnded) return n;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
    }
}

}  // namespace hk
