// The stand-in kernel's state and services: descriptors, working directory,
// console, file systems, devices. One Kernel serves one run of one image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "console/console.h"
#include "engine/engine.h"
#include "observe/faults.h"
#include "kernel/path_walk.h"
#include "abi/service_table.h"
#include "status.h"
#include "unique_fd.h"

namespace hk {

// One service request as it passes through hostkernel.
struct Call {
    uint64_t seq = 0;
    uint32_t nr = 0;
    const ServiceRow* row = nullptr;
    std::array<uint64_t, 6> args{};
    std::optional<std::string> path;  // the path argument, copied once from the image
    std::optional<std::string> data;  // bytes a read or write moved, for the trace
    int64_t result = 0;
    bool injected = false;
    FaultRule* rule = nullptr;

    int32_t int_arg(int i) const { return static_cast<int32_t>(static_cast<uint32_t>(args[i])); }
    uint32_t uint_arg(int i) const { return static_cast<uint32_t>(args[i]); }
};

// Where the random devices' bytes come from.
class RandomSource {
public:
    // A host file's bytes in order, then end of device.
    bool open_file(const std::string& path, std::string& error);
    void seed(uint64_t seed) { engine_.seed(seed); }
    // Bytes produced; 0 once a file source is used up.
    size_t fill(std::span<uint8_t> out);

private:
    UniqueFd file_;
    std::mt19937_64 engine_{std::random_device{}()};
};

enum class FileKind { ConsoleIn, ConsoleOut, HostFile, HostDir, DevDir, Device };

struct DirEntry {
    std::string name;
    uint64_t ino;
    uint8_t type;
};

struct OpenFile {
    FileKind kind = FileKind::HostFile;
    Device device = Device::None;
    UniqueFd fd;
    VirtualPath path;
    bool listed = false;  // entries holds the directory's snapshot
    std::vector<DirEntry> entries;
    size_t next_entry = 0;
    bool idle_since_console_read = false;  // open and unused since the last console read
};

struct KernelOptions {
    bool read_only = false;
    std::string sysname = "Vesk";
    size_t max_descriptors = 64;
    // A descriptor beyond 0 and 1 that stays open across two console reads without
    // being used in between has been forgotten: the run ends as faulted. A pager
    // that asks for its next page while it shows a file uses the file between
    // its questions, so it passes.
    bool check_descriptors = false;
};

class Kernel {
public:
    Kernel(Engine& engine, Console& console, PathWalk& fs, RandomSource& random, KernelOptions options);

    // Answers one request (faults already applied by the caller's rule); the
    // result is left in call.result.
    void serve(Call& call);
    // Set when a service ends the run (exit, power-off, hang-up).
    const std::optional<RunResult>& ended() const { return ended_; }
    void end_run(Outcome outcome, int code = 0, std::string report = {});

    // Image memory: whole transfers or -EFAULT.
    int read_memory(uint64_t address, std::span<uint8_t> out);
    int write_memory(uint64_t address, std::span<const uint8_t> bytes);
    // A NUL-terminated string of at most 4096 bytes with its NUL.
    int read_string(uint64_t address, std::string& out);

    // Services.
    int64_t sys_read(Call& c);
    int64_t sys_write(Call& c);
    int64_t sys_openat(Call& c);
    int64_t sys_close(Call& c);
    int64_t sys_lseek(Call& c);
    int64_t sys_newfstatat(Call& c);
    int64_t sys_getdents64(Call& c);
    int64_t sys_exit(Call& c);
    int64_t sys_getpid(Call& c);
    int64_t sys_clock_gettime(Call& c);
    int64_t sys_uname(Call& c);
    int64_t sys_reboot(Call& c);
    int64_t sys_getuid(Call& c);
    int64_t sys_geteuid(Call& c);
    int64_t sys_getgid(Call& c);
    int64_t sys_getegid(Call& c);
    int64_t sys_chdir(Call& c);
    int64_t sys_getcwd(Call& c);
    int64_t sys_mkdirat(Call& c);

    // Marks every open descriptor idle; true if one was idle since the last console read.
    bool leaks_descriptors_at_console_read();
    const RunStats& stats() const { return stats_; }
    RunStats& stats() { return stats_; }

private:
    OpenFile* file(int32_t fd);
    int install(std::unique_ptr<OpenFile> file);
    // The directory that a relative path starts from: the working directory or dirfd's.
    int base_for(int32_t dirfd, const std::string& path, VirtualPath& base);
    int open_node(Node& node, std::unique_ptr<OpenFile>& out);
    int list_directory(OpenFile& dir);
    int stat_open_file(OpenFile& f, struct stat& st);
    int64_t read_device(Device device, std::span<uint8_t> out);

    Engine& engine_;
    Console& console_;
    PathWalk& fs_;
    RandomSource& random_;
    KernelOptions options_;
    std::vector<std::unique_ptr<OpenFile>> files_;
    VirtualPath cwd_;
    std::optional<RunResult> ended_;
    bool last_was_empty_console_read_ = false;
    std::vector<uint8_t> scratch_;  // the bytes of one read or write, kept between calls
    RunStats stats_;
};

}  // namespace hk
