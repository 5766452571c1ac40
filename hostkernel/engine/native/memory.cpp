// The image's memory, reached from the tracer through the process's memory calls,
// and word by word through ptrace where the image itself may not write.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "engine/native/native_engine.h"

namespace hk {
namespace {

bool in_user_half(uint64_t address, uint64_t size) {
    return address < USER_HALF_END && size <= USER_HALF_END - address;
}

// The two runs as one where they overlap or touch; otherwise the larger.
PageRun merged(const PageRun& a, const PageRun& b) {
    if (b.end < a.start || b.start > a.end) return b.size() > a.size() ? b : a;
    return {std::min(a.start, b.start), std::max(a.end, b.end)};
}

}  // namespace

// The debugger's breakpoints are not seen: their bytes read as they were.
bool NativeEngine::read(uint64_t address, std::span<uint8_t> out) {
    if (!in_user_half(address, out.size())) return false;
    size_t done = 0;
    while (done < out.size()) {
        iovec local{out.data() + done, out.size() - done};
        iovec remote{reinterpret_cast<void*>(address + done), out.size() - done};
        ssize_t n = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    if (!breakpoints_.empty())
        for (auto b = breakpoints_.lower_bound(address); b != breakpoints_.end() && b->first - address < out.size(); ++b)
            out[b->first - address] = b->second;
    return true;
}

bool NativeEngine::write(uint64_t address, std::span<const uint8_t> bytes) {
    if (!in_user_half(address, bytes.size())) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        iovec local{const_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done};
        iovec remote{reinterpret_cast<void*>(address + done), bytes.size() - done};
        ssize_t n = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Pages outside the run already found accessible are probed, a byte each, read
// and for writing written back unchanged. The image can change no mapping, so
// a page once accessible stays so and is not probed again.
uint64_t NativeEngine::accessible_prefix(uint64_t address, uint64_t count, Access access) {
    PageRun& known = accessible_[access == Access::Write];
    uint64_t done = 0;
    while (done < count) {
        uint64_t at = address + done;
        if (at < address) break;
        bool known_page = known.holds(at);
        if (!known_page && !page_accessible(at, access)) break;
        uint64_t reach = known_page ? known.end - at : PAGE_BYTES - at % PAGE_BYTES;
        done += std::min<uint64_t>(reach, count - done);
    }
    if (done > 0) known = merged(known, {page_down(address), page_down(address + done - 1) + PAGE_BYTES});
    return done;
}

bool NativeEngine::peek(uint64_t address, uint8_t (&word)[8]) {
    errno = 0;
    long w = ptrace(PTRACE_PEEKDATA, pid_, address, nullptr);
    if (errno != 0) return false;
    std::memcpy(word, &w, 8);
    return true;
}

bool NativeEngine::poke(uint64_t address, const uint8_t (&word)[8]) {
    long w = 0;
    std::memcpy(&w, word, 8);
    return ptrace(PTRACE_POKEDATA, pid_, address, w) == 0;
}

bool NativeEngine::in_code(uint64_t address, uint64_t size) const {
    return address >= code_start_ && address < code_end_ && size <= code_end_ - address;
}

bool NativeEngine::page_accessible(uint64_t address, Access access) {
    uint8_t byte = 0;
    return read(address, std::span(&byte, 1)) &&
           (access == Access::Read || write(address, std::span(&byte, 1)));
}

}  // namespace hk
