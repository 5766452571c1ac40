#include "debug/gdb_stub.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "debug/gdb_stop_replies.h"
#include "host/quiet_thread.h"
#include "host/write_all.h"

namespace hk {
namespace {

using gdb::PacketReader;

constexpr int RESENDS_MAX = 5;

}  // namespace

GdbStub::GdbStub(ImageMemory& memory, DebugTarget& target, UniqueFd connection, const RunEnd& run_end)
    : memory_(memory), target_(target), connection_(std::move(connection)), run_end_(run_end) {
    // The watcher takes no signals: Ctrl-C and the watchdog's wake-up are the run's.
    watcher_ = start_quiet_thread([this] { watch_for_interrupts(); });
}

GdbStub::~GdbStub() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.raise();
    if (watcher_.joinable()) watcher_.join();
}

bool GdbStub::catches(uint64_t nr) const { return connection_.valid() && (catch_all_ || caught_.count(nr)); }

Resume GdbStub::stopped(const DebugStop& stop) {
    set_running(false);
    last_stop_ = gdb::stop_reply(stop, stop_reasons_);
    // Before the first instruction gdb asks with '?'; any other stop ends its wait.
    if (stop.event != DebugEvent::Entry) send(last_stop_);
    return serve();
}

void GdbStub::image_faulted(const Halt& stop) {
    set_running(false);
    fault_signal_ = stop.kind == HaltKind::NativeSyscall ? SIGSYS : stop.signal;
    if (!connection_.valid()) return;
    last_stop_ = gdb::stop_packet(gdb::gdb_signal(fault_signal_));
    send(last_stop_);
    serve();
}

void GdbStub::run_ended(const RunResult& result) {
    set_running(false);
    if (!connection_.valid()) return;
    if (waits_for_stop_) send(gdb::end_reply(result, fault_signal_));
    close();
}

// Packets until gdb resumes the image, detaches or ends the run. A connection
// that is gone is a detach: the image runs on.
Resume GdbStub::serve() {
    waits_for_stop_ = false;
    for (;;) {
        std::optional<PacketReader::Event> event = receive();
        if (!event) {
            if (run_end_.load()) return Resume::Kill;  // the run ends from outside
            close();
            return Resume::Detach;
        }
        if (event->kind != PacketReader::Kind::Packet && event->kind != PacketReader::Kind::TooLong) {
            if (event->kind == PacketReader::Kind::BadChecksum) acknowledge(false);
            continue;  // acks out of turn, and Ctrl-C while stopped, say nothing
        }
        acknowledge(true);
        Reply reply = event->kind == PacketReader::Kind::TooLong ? Reply{ERROR_SYNTAX} : handle(event->data);
        if (reply.sent) send(reply.text);
        if (!reply.resume) continue;
        switch (*reply.resume) {
            case Resume::Continue:
            case Resume::Step:
                waits_for_stop_ = true;
                set_running(true);
                break;
            case Resume::Kill: killed_ = true; [[fallthrough]];
            case Resume::Detach: close(); break;
        }
        return *reply.resume;
    }
}

void GdbStub::acknowledge(bool whole) {
    if (acks_ && connection_.valid()) (void)send_all(connection_.get(), whole ? "+" : "-", &run_end_.reason());
}

// In acknowledged mode a packet is sent again while gdb says it came garbled.
void GdbStub::send(const std::string& data) {
    if (!connection_.valid()) return;
    std::string packet = gdb::frame(data);
    for (int attempt = 0; attempt < RESENDS_MAX; attempt++) {
        if (send_all(connection_.get(), packet, &run_end_.reason()) < packet.size()) {
            close();
            return;
        }
        if (!acks_) return;
        std::optional<PacketReader::Event> event = receive();
        while (event && event->kind == PacketReader::Kind::Interrupt) event = receive();  // Ctrl-C says nothing of it
        if (!event || event->kind == PacketReader::Kind::Ack) return;
        if (event->kind != PacketReader::Kind::Nak) {
            unread_ = std::move(event);  // a packet without the acknowledgement: taken as one
            return;
        }
    }
}

std::optional<PacketReader::Event> GdbStub::receive() {
    if (unread_) return std::exchange(unread_, std::nullopt);
    for (;;) {
        if (std::optional<PacketReader::Event> event = reader_.next()) return event;
        if (!connection_.valid() || run_end_.load()) return std::nullopt;
        if (!wait_for_bytes()) continue;
        char buffer[4096];
        ssize_t n = ::read(connection_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return std::nullopt;
        }
        reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

// Whether gdb's bytes have come; meanwhile the input served while stopped is taken.
// Without such input, or where the wait fails but for a signal, the read itself waits.
bool GdbStub::wait_for_bytes() {
    int input = input_.fd ? input_.fd() : -1;
    if (input < 0) return true;
    pollfd p[] = {{connection_.get(), POLLIN, 0}, {input, POLLIN, 0}};
    int ready = wait_woken(p, {&run_end_.wakeup()}, -1);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) return false;
    if (p[1].revents) input_.take();
    return p[0].revents != 0;
}

void GdbStub::close() {
    {
        std::lock_guard lock(mutex_);
        connection_.reset();
        running_ = false;
    }
    changed_.raise();
}

void GdbStub::set_running(bool running) {
    {
        std::lock_guard lock(mutex_);
        running_ = running && connection_.valid();
        if (running_) resumes_++;
    }
    changed_.raise();
}

// While the image runs, gdb says nothing but Ctrl-C: any byte that comes, or
// the connection's end, stops the image for the stub to read it. Each resume is
// watched anew, and interrupted once: a stop and the next resume can both come
// before this thread wakes, and the bytes that one wait saw may have been read at
// that stop. The wait ends at every change of the state (changed_, reset before
// the state is read, so that no change goes unseen) and at the run's end, which
// ends the watcher.
void GdbStub::watch_for_interrupts() {
    int fd = -1;
    uint64_t resume = 0;
    while (next_watch(fd, resume)) {
        pollfd p[] = {{fd, POLLIN, 0}};
        wait_woken(p, {&changed_, &run_end_.wakeup()}, -1);
        if (run_end_.load()) return;
        if (fd < 0 || p[0].revents == 0) continue;
        std::lock_guard lock(mutex_);
        if (!running_ || resumes_ != resume) continue;
        interrupted_ = resume;
        target_.interrupt();
    }
}

bool GdbStub::next_watch(int& fd, uint64_t& resume) {
    changed_.reset();
    std::lock_guard lock(mutex_);
    if (done_ || run_end_.load()) return false;
    resume = resumes_;
    fd = running_ && interrupted_ != resumes_ ? connection_.get() : -1;
    return true;
}

}  // namespace hk
