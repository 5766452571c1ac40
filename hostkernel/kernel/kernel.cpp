// The kernel's core: one request served, image memory, the descriptor table.
#include "kernel/kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "abi/service_table.h"

namespace hk {
namespace {

// Routes one request at a time to its handler, and gives handlers access to image memory and to a
// table of open files. A descriptor is an index into files_, and a closed one leaves an empty
// slot, so lookup, install and release all go by position. Failures travel as negated errno values
// that a handler can return unchanged. Ending the run only records a result in ended_; the handler
// in progress still returns its answer.
constexpr size_t PATH_MAX_BYTES = 4096;
constexpr size_t PAGE = 4096;
constexpr size_t STRING_PIECE = 256;  // divides a page

std::unique_ptr<OpenFile> console_end(const FileOps& ops) {
    auto f = std::make_unique<OpenFile>();
    f->ops = &ops;
    return f;
}

}  // namespace

Kernel::Kernel(ImageMemory& memory, const CpuClock& clock, Console& console, RootFs& fs, RandomSource& random,
               const KernelOptions& options)
    : memory(memory), clock(clock), console(console), fs(fs), random(random), options(options), cwd(fs.root()) {
    // The order makes input descriptor 0 and output 1. Pushed directly, they do not count in
    // stats.opened.
    files_.push_back(console_end(CONSOLE_INPUT));
    files_.push_back(console_end(CONSOLE_OUTPUT));
}

void Kernel::end_run(Outcome outcome, int code, std::string report) {
    if (ended_) return;
    RunResult r;
    r.outcome = outcome;
    r.exit_code = code;
    r.report = std::move(report);
    ended_ = r;
}

void Kernel::handle(Call& call) {
    empty_console_read_ = false;
    call.result = call.row && call.row->handler ? call.row->handler(*this, call) : -ENOSYS;
    // Two empty reads in a row: the first sets last_was_empty_console_read_, the second ends the
    // run here. Any call between them, even one without a handler, clears it.
    if (empty_console_read_ && last_was_empty_console_read_) end_run(Outcome::HangUp);
    last_was_empty_console_read_ = empty_console_read_;
}

int Kernel::read_memory(uint64_t address, std::span<uint8_t> out) {
    if (out.empty()) return 0;
    return memory.read(address, out) ? 0 : -EFAULT;
}

int Kernel::write_memory(uint64_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    return memory.write(address, bytes) ? 0 : -EFAULT;
}

uint64_t Kernel::writable_prefix(uint64_t address, uint64_t count) {
    return memory.accessible_prefix(address, count, Access::Write);
}

// In pieces that never cross a page, so that a string ending just before
// unmapped memory is read, and small, so that a short one costs a short copy.
int Kernel::read_string(uint64_t address, std::string& out) {
    out.clear();
    uint8_t chunk[STRING_PIECE];
    while (out.size() < PATH_MAX_BYTES) {
        uint64_t at = address + out.size();
        // The address wrapped past 2^64; reading on would continue from low memory.
        if (at < address) return -EFAULT;
        // From page offset 4000 the first piece is 96 bytes, then 256 each from the page's start.
        size_t n = std::min<uint64_t>({PAGE - at % PAGE, STRING_PIECE, PATH_MAX_BYTES - out.size()});
        if (!memory.read(at, std::span(chunk, n))) return -EFAULT;
        auto* nul = static_cast<uint8_t*>(std::memchr(chunk, 0, n));
        if (nul) {
            out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(nul - chunk));
            return 0;
        }
        out.append(reinterpret_cast<char*>(chunk), n);
    }
    return -ENAMETOOLONG;
}

OpenFile* Kernel::file(int32_t fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= files_.size()) return nullptr;
    return files_[static_cast<size_t>(fd)].get();
}

int Kernel::install(std::unique_ptr<OpenFile> f) {
    auto free_slot = std::find(files_.begin(), files_.end(), nullptr);
    // The limit matters only when no slot is free. A refused file is not counted, and is destroyed
    // with the parameter.
    if (free_slot == files_.end() && files_.size() >= vesk::DESCRIPTOR_LIMIT) return -EMFILE;
    stats.opened++;
    if (free_slot != files_.end()) {
        *free_slot = std::move(f);
        return static_cast<int>(free_slot - files_.begin());
    }
    files_.push_back(std::move(f));
    return static_cast<int>(files_.size() - 1);
}

int Kernel::release(int32_t fd) {
    if (!file(fd)) return -EBADF;
    // Emptied, not erased, so that higher descriptors keep their numbers and install can reuse
    // this one.
    files_[static_cast<size_t>(fd)].reset();
    stats.closed++;
    return 0;
}

// A path that ends where it began ("." or "a/..") gives a node that borrows the
// working folder's own descriptor, which then stays with it.
void Kernel::enter(Node folder) {
    // Must precede the assignment, which replaces cwd.owned while folder still borrows it. The
    // root is left out: its descriptor belongs to the file system.
    if (!folder.owned.valid() && !folder.is_root && folder.borrowed == cwd.fd()) folder.owned = std::move(cwd.owned);
    cwd = std::move(folder);
}

bool Kernel::holds_descriptor(const char* when) {
    if (!options.check_descriptors) return false;
    std::string held;  // every descriptor open beyond 0 and 1
    for (size_t i = 2; i < files_.size(); i++)
        if (files_[i]) held += " " + std::to_string(i);
    if (held.empty()) return false;
    // The caller still gets true, so that an open can stop before it installs another file.
    end_run(Outcome::Faulted, 0,
            "hostkernel: image faulted: descriptor" + std::string(held.size() > 2 ? "s" : "") + held + " still open " +
                when + ": the image holds at most one beyond 0 and 1 at a time\n");
    return true;
}

}  // namespace hk
