// The stand-in kernel's state: descriptors, working directory, console, file
// systems, devices. One Kernel serves one run of one image; its services
// (kernel/services.h) are plain functions over it, reached through the service
// table, so what they share is public here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "abi/call.h"
#include "abi/interface.h"
#include "console/console.h"
#include "engine/cpu_clock.h"
#include "engine/image_memory.h"
#include "kernel/open_file.h"
#include "kernel/root_fs.h"
#include "kernel/random_source.h"
#include "run_result.h"

namespace hk {

struct KernelOptions {
    bool read_only = false;  // every change to the root is refused with EROFS
    std::string sysname = "Vesk";
    // The image holds at most one descriptor beyond 0 and 1 at a time: an open
    // while one is held, or one still held when the image powers off or exits,
    // ends the run as faulted (a forgotten close shows at the next open).
    bool check_descriptors = false;
};

class Kernel {
public:
    Kernel(ImageMemory& memory, const CpuClock& clock, Console& console, RootFs& fs, RandomSource& random,
           const KernelOptions& options);

    // Runs the call's handler (a row without one answers -ENOSYS); the result is
    // left in call.result.
    void handle(Call& call);
    // Ends the run once the current call is answered; the first reason stands.
    void end_run(Outcome outcome, int code = 0, std::string report = {});
    const std::optional<RunResult>& ended() const { return ended_; }

    // Image memory: whole transfers or -EFAULT.
    int read_memory(uint64_t address, std::span<uint8_t> out);
    int write_memory(uint64_t address, std::span<const uint8_t> bytes);
    // How many of count bytes from address the image can be given (its writable
    // pages from the first on), checked before a transfer is taken from its
    // source, so that one that cannot be delivered consumes nothing.
    uint64_t writable_prefix(uint64_t address, uint64_t count);
    // A NUL-terminated string of at most 4096 bytes with its NUL.
    int read_string(uint64_t address, std::string& out);

    // The descriptor table: lowest free first, at most vesk::DESCRIPTOR_LIMIT.
    OpenFile* file(int32_t fd);
    int install(std::unique_ptr<OpenFile> file);
    int release(int32_t fd);

    // Under check_descriptors: true, and the run ends as faulted, when a
    // descriptor beyond 0 and 1 is held at an open (when is "at this openat") or
    // at the image's end ("at power-off", "at _exit").
    bool holds_descriptor(const char* when);
    // The current call read the console for nothing after its input ended; two
    // such calls in a row, with nothing between them, hang the console up.
    void note_empty_console_read() { empty_console_read_ = true; }
    // The working folder becomes folder, a node that a lookup from it gave.
    void enter(Node folder);

    ImageMemory& memory;
    const CpuClock& clock;  // the image's CPU time
    Console& console;
    RootFs& fs;
    RandomSource& random;
    const KernelOptions& options;
    // The working folder, held by its descriptor: a relative path starts where the
    // host has it now and costs its own components.
    Node cwd;
    std::vector<uint8_t> transfer;  // the bytes of one read or write, kept between calls
    RunStats stats;

private:
    std::vector<std::unique_ptr<OpenFile>> files_;
    std::optional<RunResult> ended_;
    bool empty_console_read_ = false;
    bool last_was_empty_console_read_ = false;
};

}  // namespace hk
