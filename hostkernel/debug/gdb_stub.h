// gdb's remote protocol over one connection, for either engine: the stub is the
// engine's debugger, answers gdb's packets while the image is stopped, and
// watches for gdb's Ctrl-C while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "debug/gdb_packets.h"
#include "debug/gdb_params.h"
#include "engine/engine.h"
#include "host/wakeup.h"
#include "run_end.h"
#include "run_result.h"
#include "unique_fd.h"

namespace hk {

class GdbStub final : public Debugger {
public:
    // connection: gdb's, already accepted. run_end: the run's end, which ends a
    // wait for gdb too, and the watching thread. Starts the thread that watches
    // for Ctrl-C.
    GdbStub(ImageMemory& memory, DebugTarget& target, UniqueFd connection, const RunEnd& run_end);
    ~GdbStub() override;
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    Resume stopped(const DebugStop& stop) override;
    bool catches(uint64_t nr) const override;

    // The image faulted: gdb sees its signal and may look around before the run ends.
    void image_faulted(const Halt& stop);
    // The run is over: gdb, if it waits for the image, hears how it ended.
    void run_ended(const RunResult& result);
    // Whether gdb ended the run.
    bool killed() const { return killed_; }
    // What is served beside gdb's packets while the stub waits for them, the image
    // stopped: fd() the descriptor to watch then (-1: none), take() once it has input.
    struct InputWhileStopped {
        std::function<int()> fd;
        std::function<void()> take;
    };
    void serve_while_stopped(InputWhileStopped input) { input_ = std::move(input); }

    // gdb's packets as a table: a row for each packet, or for how one starts, with the
    // grammar of its parameters and what answers it.
    struct Reply {
        Reply(std::string text = {}, bool sent = true, std::optional<Resume> resume = std::nullopt)
            : text(std::move(text)), sent(sent), resume(resume) {}
        std::string text;
        bool sent;  // k, and the resuming packets, are not answered at once
        std::optional<Resume> resume;
    };
    using Handler = Reply (GdbStub::*)(const gdb::Params& params);
    enum class Match { Whole, Start };
    struct PacketRow {
        std::string_view name;
        Match match;
        gdb::Schema schema;
        Handler handler;  // none: the packet is always answered with `fixed`
        Reply fixed{};
    };
    // A packet as the table takes it, before anything answers it (no engine is
    // touched): its row and parameters, or the reply that refuses it: "" when no
    // row takes it (gdb's "not offered"), E01 when its parameters do not read.
    struct Parsed {
        const PacketRow* row = nullptr;
        gdb::Params params;
        std::optional<std::string> refusal;
    };
    static Parsed parse(std::string_view packet);

private:
    static constexpr const char* ERROR_SYNTAX = "E01";
    static constexpr const char* ERROR_MEMORY = "E0e";   // EFAULT
    static constexpr const char* ERROR_REFUSED = "E16";  // EINVAL: a value or breakpoint the engine refuses
    static const PacketRow PACKETS[];

    Resume serve();
    Reply handle(std::string_view packet);
    // The answers from the stub's own state (gdb_dispatch.cpp).
    Reply last_stop(const gdb::Params& params);
    Reply thread_alive(const gdb::Params& params);
    Reply supported(const gdb::Params& params);
    Reply features(const gdb::Params& params);
    Reply start_without_acks(const gdb::Params& params);
    Reply catch_calls(const gdb::Params& params);
    Reply resume_action(const gdb::Params& params);
    // The answers that read and change the stopped image through the engine
    // (gdb_image_packets.cpp).
    Reply continue_at(const gdb::Params& params);
    Reply step_at(const gdb::Params& params);
    Reply resume_at(std::optional<uint64_t> address, Resume resume);
    Reply read_memory(const gdb::Params& params);
    Reply write_memory(const gdb::Params& params);
    Reply insert_breakpoint(const gdb::Params& params);
    Reply remove_breakpoint(const gdb::Params& params);
    Reply breakpoint(const gdb::Params& params, bool on);
    Reply registers_all(const gdb::Params& params);
    Reply set_registers_all(const gdb::Params& params);
    Reply register_one(const gdb::Params& params);
    Reply set_register_one(const gdb::Params& params);
    bool store_cpu(const CpuState& wanted);

    void send(const std::string& data);
    // In acknowledged mode, "+" for a packet that came whole, "-" for one garbled.
    void acknowledge(bool whole);
    // The next event from gdb; nothing once it has gone or the run is to stop.
    std::optional<gdb::PacketReader::Event> receive();
    bool wait_for_bytes();
    void close();

    // While the image runs, a byte from gdb (Ctrl-C, or its end) interrupts it.
    void set_running(bool running);
    void watch_for_interrupts();
    // What the watcher waits for next: the connection while the image runs and
    // this resume has not been interrupted yet; false once the watcher is to end.
    bool next_watch(int& fd, uint64_t& resume);

    ImageMemory& memory_;
    DebugTarget& target_;
    UniqueFd connection_;
    const RunEnd& run_end_;
    gdb::PacketReader reader_;
    std::optional<gdb::PacketReader::Event> unread_;  // what came instead of an acknowledgement
    bool acks_ = true;            // until QStartNoAckMode
    bool stop_reasons_ = false;   // gdb takes swbreak and hwbreak in stop replies
    bool waits_for_stop_ = false;  // gdb resumed the image and waits to hear why it stopped
    bool killed_ = false;
    std::string last_stop_ = "S05";
    bool catch_all_ = false;
    std::set<uint64_t> caught_;
    int fault_signal_ = 0;
    InputWhileStopped input_;

    // Shared by the image's thread (set_running, close, the destructor) and the
    // watcher's, under mutex_; changed_ is raised at every change, for the watcher.
    std::mutex mutex_;
    Wakeup changed_;
    bool running_ = false;
    uint64_t resumes_ = 0;      // how often the image was resumed
    uint64_t interrupted_ = 0;  // the resume that the watcher has interrupted
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace hk
