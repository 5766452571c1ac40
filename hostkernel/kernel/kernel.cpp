// The kernel's core: its state, one request served, image memory, the descriptor table.
#include "kernel/kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hk {
namespace {

constexpr size_t PATH_MAX_BYTES = 4096;
constexpr size_t PAGE = 4096;

}  // namespace

Kernel::Kernel(Engine& engine, Console& console, PathWalk& fs, RandomSource& random, KernelOptions options)
    : engine_(engine), console_(console), fs_(fs), random_(random), options_(std::move(options)) {
    auto in = std::make_unique<OpenFile>();
    in->kind = FileKind::ConsoleIn;
    auto out = std::make_unique<OpenFile>();
    out->kind = FileKind::ConsoleOut;
    files_.push_back(std::move(in));
    files_.push_back(std::move(out));
}

void Kernel::end_run(Outcome outcome, int code, std::string report) {
    if (ended_) return;
    RunResult r;
    r.outcome = outcome;
    r.exit_code = code;
    r.report = std::move(report);
    ended_ = r;
}

void Kernel::serve(Call& call) {
    bool console_read = call.nr == 0 && file(call.int_arg(0)) && file(call.int_arg(0))->kind == FileKind::ConsoleIn;
    if (console_read && leaks_descriptors_at_console_read()) {
        std::string held;
        for (size_t i = 2; i < files_.size(); i++)
            if (files_[i] && files_[i]->idle_since_console_read) held += " " + std::to_string(i);
        end_run(Outcome::Faulted, 0,
                "hostkernel: image faulted: descriptors" + held + " stayed open, unused, across two console reads\n");
        call.result = -EBADF;
        return;
    }
    if (call.row && call.row->args[0] == Arg::Fd) {
        if (OpenFile* f = file(call.int_arg(0))) f->idle_since_console_read = false;
    }
    call.result = call.row && call.row->handler ? call.row->handler(*this, call) : -ENOSYS;
    // Hang-up: input has ended and the image reads the console twice in a row for nothing.
    bool empty_read = console_read && call.result == 0 && console_.input_ended();
    if (empty_read && last_was_empty_console_read_) end_run(Outcome::HangUp);
    last_was_empty_console_read_ = empty_read;
}

int Kernel::read_memory(uint64_t address, std::span<uint8_t> out) {
    if (out.empty()) return 0;
    return engine_.read_memory(address, out) ? 0 : -EFAULT;
}

int Kernel::write_memory(uint64_t address, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    return engine_.write_memory(address, bytes) ? 0 : -EFAULT;
}

// Page by page, so that a string ending just before unmapped memory is read.
int Kernel::read_string(uint64_t address, std::string& out) {
    out.clear();
    uint8_t chunk[PAGE];
    while (out.size() < PATH_MAX_BYTES) {
        uint64_t at = address + out.size();
        if (at < address) return -EFAULT;
        size_t n = std::min<uint64_t>(PAGE - at % PAGE, PATH_MAX_BYTES - out.size());
        if (!engine_.read_memory(at, std::span(chunk, n))) return -EFAULT;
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
    for (size_t i = 0; i < files_.size(); i++) {
        if (!files_[i]) {
            files_[i] = std::move(f);
            stats_.opened++;
            return static_cast<int>(i);
        }
    }
    if (files_.size() >= options_.max_descriptors) return -EMFILE;
    files_.push_back(std::move(f));
    stats_.opened++;
    return static_cast<int>(files_.size() - 1);
}

bool Kernel::leaks_descriptors_at_console_read() {
    if (!options_.check_descriptors) return false;
    bool leak = false;
    for (size_t i = 2; i < files_.size(); i++) {
        if (!files_[i]) continue;
        leak = leak || files_[i]->idle_since_console_read;
        files_[i]->idle_since_console_read = true;
    }
    return leak;
}

}  // namespace hk
