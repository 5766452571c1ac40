#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "kernel/kernel.h"
#include "kernel/path_walk.h"
#include "abi/service_table.h"

namespace hk {
namespace {

constexpr const char* ARG_REGISTERS[6] = {"rdi", "rsi", "rdx", "r10", "r8", "r9"};
constexpr size_t DIRENT_RECLEN_OFFSET = offsetof(struct dirent64, d_reclen);
constexpr size_t DIRENT_NAME_OFFSET = offsetof(struct dirent64, d_name);

std::array<uint64_t, 6> arguments(const Registers& r) { return {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9}; }

// Empty when the request keeps the register contract of its row.
std::string contract_violation(const ServiceRow& row, const std::array<uint64_t, 6>& args) {
    for (size_t i = 0; i < 6; i++) {
        uint64_t v = args[i];
        const char* problem = nullptr;
        switch (width_of(row.args[i])) {
            case Width::Unused: problem = v != 0 ? "is unused and must be 0" : nullptr; break;
            case Width::Signed32:
                problem = v != static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)))
                              ? "holds a 32-bit signed value and must be sign-extended"
                              : nullptr;
                break;
            case Width::Unsigned32: problem = v >> 32 ? "holds a 32-bit unsigned value and must be zero-extended" : nullptr; break;
            case Width::Full64: break;
        }
        if (problem) {
            char value[24];
            std::snprintf(value, sizeof value, "0x%016lx", static_cast<unsigned long>(v));
            return std::string(row.name) + ": argument " + std::to_string(i + 1) + " (" + ARG_REGISTERS[i] + " = " +
                   value + ") " + problem;
        }
    }
    return {};
}

std::string registers_text(const Registers& r) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  rip %016lx  rsp %016lx  rax %016lx  rbx %016lx\n"
                  "  rcx %016lx  rdx %016lx  rsi %016lx  rdi %016lx\n"
                  "  rbp %016lx  r8  %016lx  r9  %016lx  r10 %016lx\n"
                  "  r11 %016lx  r12 %016lx  r13 %016lx  r14 %016lx\n"
                  "  r15 %016lx  eflags %08lx\n",
                  r.rip, r.rsp, r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.rbp, r.r8, r.r9, r.r10, r.r11, r.r12,
                  r.r13, r.r14, r.r15, r.eflags);
    return buf;
}

std::string fault_report(const std::string& what, const Registers& regs, const Tracer& tracer) {
    std::string s = "hostkernel: image faulted: " + what + "\n" + registers_text(regs);
    std::string recent = tracer.recent();
    if (!recent.empty()) s += "last calls:\n" + recent;
    return s;
}

template <typename T>
void patch(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Stat field overrides, applied to the record the service has filled (the host's
// struct stat is the image's record).
void alter_stat(Kernel& kernel, Call& call, const FaultRule& rule) {
    struct stat st {};
    auto bytes = std::span(reinterpret_cast<uint8_t*>(&st), sizeof st);
    if (kernel.read_memory(call.args[2], bytes) < 0) return;
    if (rule.st_mode) st.st_mode = *rule.st_mode;
    if (rule.st_uid) st.st_uid = *rule.st_uid;
    if (rule.st_gid) st.st_gid = *rule.st_gid;
    if (rule.st_size) st.st_size = *rule.st_size;
    if (kernel.write_memory(call.args[2], bytes) == 0) call.injected = true;
}

// Damages the k-th record of a getdents64 batch: its length, or its name's terminator.
void alter_record(Kernel& kernel, Call& call, const FaultRule& rule) {
    size_t n = static_cast<size_t>(call.result);
    std::vector<uint8_t> batch(n);
    if (kernel.read_memory(call.args[1], batch) < 0) return;
    size_t offset = 0;
    for (uint32_t k = 1; k < *rule.record; k++) {
        uint16_t reclen = 0;
        std::memcpy(&reclen, &batch[offset + DIRENT_RECLEN_OFFSET], 2);
        offset += reclen;
        if (offset >= n) return;  // the batch has fewer records
    }
    uint16_t reclen = 0;
    std::memcpy(&reclen, &batch[offset + DIRENT_RECLEN_OFFSET], 2);
    if (rule.reclen) {
        patch(batch, offset + DIRENT_RECLEN_OFFSET, *rule.reclen);
    } else {
        std::memset(&batch[offset + DIRENT_NAME_OFFSET], 'X', reclen - DIRENT_NAME_OFFSET);
    }
    if (kernel.write_memory(call.args[1], batch) == 0) call.injected = true;
}

void dispatch(Kernel& kernel, Call& call, std::vector<FaultRule>& rules) {
    int path_error = 0;
    if (call.row) {
        int i = path_argument(*call.row);
        if (i >= 0) {
            std::string path;
            path_error = kernel.read_string(call.args[static_cast<size_t>(i)], path);
            if (path_error == 0) call.path = std::move(path);
        }
    }
    FaultRule* rule = pick_rule(rules, call);
    call.rule = rule;
    if (rule && rule->replaces_call()) {
        call.injected = true;
        call.result = rule->eof ? 0 : *rule->retval;
        return;
    }
    if (path_error && call.row->handler) {
        call.result = path_error;
        return;
    }
    uint64_t asked = call.args[2];
    if (rule && rule->max) {
        call.args[2] = std::min(asked, *rule->max);
        call.injected = true;
    }
    kernel.serve(call);
    call.args[2] = asked;
    if (!rule || call.result < 0) return;
    if (rule->changes_stat()) alter_stat(kernel, call, *rule);
    if (rule->changes_record() && call.result > 0) alter_record(kernel, call, *rule);
}

// Ends a run that takes too long, or that Ctrl-C interrupts while the image runs
// without trapping: sets the stop flag and stops the image from outside.
class Watchdog {
public:
    static constexpr auto POLL = std::chrono::milliseconds(50);

    Watchdog(double seconds, std::atomic<int>& stop, Engine& engine) {
        // The watchdog takes no signals: Ctrl-C must reach the tracing thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        thread_ = std::thread([this, seconds, &stop, &engine] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            std::unique_lock lock(mutex_);
            while (!cv_.wait_for(lock, POLL, [this] { return done_; })) {
                if (stop.load() == STOP_INTERRUPT || (seconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
                    if (stop.load() == STOP_NONE) stop.store(STOP_TIMEOUT);
                    engine.kill_now();
                    return;
                }
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

RunResult host_failure(const std::string& message) {
    RunResult r;
    r.outcome = Outcome::HostFailure;
    r.report = "hostkernel: " + message + "\n";
    return r;
}

// A timeout says so; an interrupted run ends quietly, as its user asked.
RunResult stopped(int why, double timeout_seconds) {
    RunResult r;
    r.outcome = why == STOP_TIMEOUT ? Outcome::Timeout : Outcome::Interrupted;
    if (r.outcome == Outcome::Timeout) {
        char report[96];
        std::snprintf(report, sizeof report, "hostkernel: timeout: the run took longer than %.15g second%s\n",
                      timeout_seconds, timeout_seconds == 1 ? "" : "s");
        r.report = report;
    }
    return r;
}

RunResult faulted(std::string report) {
    RunResult r;
    r.outcome = Outcome::Faulted;
    r.report = std::move(report);
    return r;
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// What ends a run when the image stops for anything but a request.
RunResult end_of_image(const Stop& s, const Tracer& tracer) {
    char what[128];
    switch (s.kind) {
        case StopKind::NativeSyscall:
            std::snprintf(what, sizeof what, "native system call %lu (not int 0x80) before rip 0x%lx", s.regs.orig_rax,
                          s.regs.rip);
            return faulted(fault_report(what, s.regs, tracer));
        case StopKind::Fault:
            std::snprintf(what, sizeof what, "%s at rip 0x%lx, address 0x%lx", signal_name(s.signal).c_str(), s.regs.rip,
                          s.address);
            return faulted(fault_report(what, s.regs, tracer));
        case StopKind::Killed: return faulted("hostkernel: image killed by " + signal_name(s.signal) + "\n");
        case StopKind::Exited:
            return faulted("hostkernel: image process exited by itself with status " + std::to_string(s.signal) + "\n");
        case StopKind::Error:
        case StopKind::Request: break;
    }
    return host_failure(s.message);
}

// Serves the requests of one run, whichever way the engine delivers them.
class TrapLoop {
public:
    TrapLoop(Engine& engine, Kernel& kernel, Tracer& tracer, RunConfig& config, std::atomic<int>& stop)
        : engine_(engine), kernel_(kernel), tracer_(tracer), config_(config), stop_(stop) {}

    RunResult run() {
        if (engine_.serves_in_place()) {
            Stop s = engine_.run_serving([this](const Stop& request) { return serve(request); });
            return finish(s);
        }
        for (;;) {
            Stop s = engine_.next();
            if (s.kind != StopKind::Request) return finish(s);
            std::optional<int64_t> result = serve(s);
            if (!result) return finish(s);
            engine_.answer(*result);
        }
    }

private:
    RunResult finish(const Stop& s) {
        if (int why = stop_.load()) return stopped(why, config_.timeout_seconds);
        if (ended_) return *ended_;
        return end_of_image(s, tracer_);
    }

    // The result for the image, or nothing when the run ends here.
    std::optional<int64_t> serve(const Stop& s) {
        if (stop_.load()) return std::nullopt;
        Call call;
        call.seq = ++seq_;
        call.nr = static_cast<uint32_t>(s.regs.orig_rax);
        call.row = find_service(call.nr);
        RunStats& stats = kernel_.stats();
        if (call.nr < stats.by_number.size()) {
            stats.by_number[call.nr]++;
        } else {
            stats.beyond_numbers++;
        }
        stats.lowest_sp = std::min<uint64_t>(stats.lowest_sp, s.regs.rsp);
        call.args = arguments(s.regs);
        if (call.row) {
            std::string violation = contract_violation(*call.row, call.args);
            if (!violation.empty()) {
                if (config_.strict) {
                    ended_ = faulted(fault_report("register contract broken: " + violation, s.regs, tracer_));
                    return std::nullopt;
                }
                if (config_.report) std::fprintf(config_.report, "hostkernel: warning: %s\n", violation.c_str());
            }
        }
        dispatch(kernel_, call, config_.faults);
        int64_t result = call.result;
        tracer_.record(std::move(call));
        if (stop_.load()) return std::nullopt;
        if (kernel_.ended()) {
            ended_ = *kernel_.ended();
            return std::nullopt;
        }
        return result;
    }

    Engine& engine_;
    Kernel& kernel_;
    Tracer& tracer_;
    RunConfig& config_;
    std::atomic<int>& stop_;
    uint64_t seq_ = 0;
    std::optional<RunResult> ended_;
};

RunResult run_image(RunConfig& config) {
    std::atomic<int> own_stop{STOP_NONE};
    std::atomic<int>& stop = config.stop ? *config.stop : own_stop;
    if (!config.input || !config.output) return host_failure("no console given");
    int root = open(config.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return host_failure("cannot open root folder " + config.root + ": " + std::strerror(errno));
    PathWalk fs{UniqueFd(root)};
    RandomSource random;
    if (config.seed) random.seed(*config.seed);
    std::string error;
    if (!config.random_source.empty() && !random.open_file(config.random_source, error)) return host_failure(error);

    auto engine = config.engine == EngineKind::Native ? make_native_engine(config.pin_cpu)
                                                      : make_emulated_engine(config.track_stack);
    if (!engine)
        return host_failure("this hostkernel was built without the emulated engine: Unicorn was not found when it "
                            "was built (install libunicorn-dev and build again); --engine native runs the image");
    if (!engine->start(config.image, error))
        return stop.load() ? stopped(stop.load(), config.timeout_seconds) : host_failure(error);
    if (int why = stop.load()) return stopped(why, config.timeout_seconds);
    Console console(*config.input, *config.output, config.console_mode);
    KernelOptions options;
    options.read_only = config.read_only;
    options.sysname = config.sysname;
    options.check_descriptors = config.check_descriptors;
    Kernel kernel(*engine, console, fs, random, options);
    Tracer tracer(config.trace_text, config.trace_json, config.records);
    RunResult result;
    {
        Watchdog watchdog(config.timeout_seconds, stop, *engine);
        result = TrapLoop(*engine, kernel, tracer, config, stop).run();
    }
    console.flush();
    engine->end();
    result.stats = kernel.stats();
    result.stats.initial_sp = engine->initial_stack_pointer();
    result.stats.deepest_touch = engine->deepest_stack_byte();
    return result;
}

}  // namespace

RunResult run(RunConfig& config) {
    RunResult result = run_image(config);
    if (config.report && !result.report.empty()) std::fputs(result.report.c_str(), config.report);
    if (config.stats) std::fputs(result.stats.text().c_str(), config.stats);
    return result;
}

std::string RunStats::text() const {
    std::map<std::string, uint64_t> by_name;
    for (uint32_t nr = 0; nr < by_number.size(); nr++) {
        if (!by_number[nr]) continue;
        const ServiceRow* row = find_service(nr);
        by_name[row ? std::string(row->name) : "unknown_" + std::to_string(nr)] = by_number[nr];
    }
    if (beyond_numbers) by_name["unknown_64_and_above"] = beyond_numbers;
    std::string s = "hostkernel: stats:\n";
    for (const auto& [name, count] : by_name) s += "  " + name + " " + std::to_string(count) + "\n";
    s += "  descriptors opened " + std::to_string(opened) + ", closed " + std::to_string(closed) + "\n";
    if (lowest_sp != UINT64_MAX) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  lowest stack pointer 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(lowest_sp), static_cast<unsigned long>(deepest_trap()));
        s += buf;
    }
    if (deepest_touch != 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  deepest stack byte touched 0x%lx, %lu bytes below the start\n",
                      static_cast<unsigned long>(deepest_touch), static_cast<unsigned long>(initial_sp - deepest_touch));
        s += buf;
    }
    return s;
}

}  // namespace hk
