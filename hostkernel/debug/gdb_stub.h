// gdb's remote protocol over one connection, for either engine: the stub is the
// engine's debugger, answers gdb's packets while the image is stopped, and
// watches for gdb's Ctrl-C while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "debug/gdb_packets.h"
#include "engine/engine.h"
#include "run_result.h"
#include "unique_fd.h"

namespace hk {

class GdbStub final : public Debugger {
public:
    // connection: gdb's, already accepted. stop: the run's stop flag, which ends a
    // wait for gdb too. Starts the thread that watches for Ctrl-C.
    GdbStub(ImageMemory& memory, DebugTarget& target, UniqueFd connection, const std::atomic<int>& stop);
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

private:
    struct Reply {
        Reply(std::string text = {}, bool sent = true, std::optional<Resume> resume = std::nullopt)
            : text(std::move(text)), sent(sent), resume(resume) {}
        std::string text;
        bool sent;  // k, and the resuming packets, are not answered at once
        std::optional<Resume> resume;
    };

    Resume serve();
    Reply handle(std::string_view packet);
    Reply query(std::string_view packet);
    Reply set_query(std::string_view packet);
    Reply v_packet(std::string_view packet);
    Reply resume_at(std::string_view address, Resume resume);
    Reply read_memory(std::string_view args);
    Reply write_memory(std::string_view args, bool binary);
    Reply breakpoint(std::string_view args, bool on);
    Reply registers_all();
    Reply set_registers_all(std::string_view hex);
    Reply register_one(std::string_view number);
    Reply set_register_one(std::string_view args);
    Reply features(std::string_view args);
    Reply catch_calls(std::string_view args);
    bool store_cpu(const CpuState& wanted);

    std::string stop_reply(const DebugStop& stop) const;
    void send(const std::string& data);
    // In acknowledged mode, "+" for a packet that came whole, "-" for one garbled.
    void acknowledge(bool whole);
    // The next event from gdb; nothing once it has gone or the run is to stop.
    std::optional<gdb::PacketReader::Event> receive();
    void close();

    // While the image runs, a byte from gdb (Ctrl-C, or its end) interrupts it.
    void set_running(bool running);
    void watch_for_interrupts();

    ImageMemory& memory_;
    DebugTarget& target_;
    UniqueFd connection_;
    const std::atomic<int>& stop_;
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

    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    uint64_t resumes_ = 0;  // how often the image was resumed
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace hk
