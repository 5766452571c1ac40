#include "debug/gdb_stub.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "debug/gdb_registers.h"

namespace hk {
namespace {

using gdb::PacketReader;

constexpr const char* THREAD = "1";  // the image is one thread of one process
constexpr int RESENDS_MAX = 5;
constexpr int WATCH_POLL_MS = 50;

// gdb's own numbers for the signals a stop can carry: the common ones are
// Linux's, SIGBUS and SIGSYS are not.
int gdb_signal(int sig) {
    switch (sig) {
        case SIGBUS: return 10;
        case SIGSYS: return 12;
        case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGFPE: case SIGKILL:
        case SIGSEGV: case SIGTERM:
            return sig;
        default: return SIGKILL;
    }
}

std::string two_hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xff);
    return text;
}

// A stop reply: T, the signal in gdb's numbering, the reasons ("name:value;"), the thread.
std::string stop_packet(int signal, const std::string& reasons = "") {
    return "T" + two_hex(signal) + reasons + "thread:" + THREAD + ";";
}

const char* const ERROR_SYNTAX = "E01";
const char* const ERROR_MEMORY = "E0e";    // EFAULT
const char* const ERROR_REFUSED = "E16";   // EINVAL: a value or breakpoint the engine refuses

// "a,b" split at the first separator; false without one.
bool split(std::string_view text, char separator, std::string_view& left, std::string_view& right) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) return false;
    left = text.substr(0, at);
    right = text.substr(at + 1);
    return true;
}

// The flags gdb may change, as Linux lets a tracer: the arithmetic ones, the
// direction, alignment check and nested task flags. Trap, interrupt, I/O
// privilege and the rest stay as they are.
constexpr uint64_t CHANGEABLE_FLAGS = 0x44cd5;

}  // namespace

GdbStub::GdbStub(ImageMemory& memory, DebugTarget& target, UniqueFd connection, const std::atomic<int>& stop)
    : memory_(memory), target_(target), connection_(std::move(connection)), stop_(stop) {
    // The watcher takes no signals: Ctrl-C and the watchdog's wake-up are the run's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    watcher_ = std::thread([this] { watch_for_interrupts(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

GdbStub::~GdbStub() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

bool GdbStub::catches(uint64_t nr) const { return connection_.valid() && (catch_all_ || caught_.count(nr)); }

Resume GdbStub::stopped(const DebugStop& stop) {
    set_running(false);
    last_stop_ = stop_reply(stop);
    // Before the first instruction gdb asks with '?'; any other stop ends its wait.
    if (stop.event != DebugEvent::Entry) send(last_stop_);
    return serve();
}

void GdbStub::image_faulted(const Halt& stop) {
    set_running(false);
    fault_signal_ = stop.kind == HaltKind::NativeSyscall ? SIGSYS : stop.signal;
    if (!connection_.valid()) return;
    last_stop_ = stop_packet(gdb_signal(fault_signal_));
    send(last_stop_);
    serve();
}

void GdbStub::run_ended(const RunResult& result) {
    set_running(false);
    if (!connection_.valid()) return;
    if (waits_for_stop_) {
        switch (result.outcome) {
            case Outcome::PoweredOff: send("W00"); break;
            case Outcome::Exited: send("W" + two_hex(result.exit_code)); break;
            case Outcome::Faulted: send("X" + two_hex(gdb_signal(fault_signal_ ? fault_signal_ : SIGKILL))); break;
            case Outcome::HangUp: send("X" + two_hex(SIGHUP)); break;
            case Outcome::Interrupted: send("X" + two_hex(gdb_signal(result.exit_code))); break;
            case Outcome::Timeout:
            case Outcome::HostFailure: send("X" + two_hex(SIGKILL)); break;
        }
    }
    close();
}

std::string GdbStub::stop_reply(const DebugStop& stop) const {
    std::string reason;
    switch (stop.event) {
        case DebugEvent::Interrupt: return stop_packet(gdb_signal(SIGINT));
        case DebugEvent::ServiceEntry: reason = "syscall_entry:"; break;
        case DebugEvent::ServiceReturn: reason = "syscall_return:"; break;
        case DebugEvent::Breakpoint:
            if (stop_reasons_) reason = stop.breakpoint == BreakKind::Software ? "swbreak:;" : "hwbreak:;";
            break;
        case DebugEvent::Entry:
        case DebugEvent::Step: break;
    }
    if (stop.event == DebugEvent::ServiceEntry || stop.event == DebugEvent::ServiceReturn) {
        char number[24];
        std::snprintf(number, sizeof number, "%lx;", static_cast<unsigned long>(stop.service));
        reason += number;
    }
    return stop_packet(gdb_signal(SIGTRAP), reason);
}

// Packets until gdb resumes the image, detaches or ends the run. A connection
// that is gone is a detach: the image runs on.
Resume GdbStub::serve() {
    waits_for_stop_ = false;
    for (;;) {
        std::optional<PacketReader::Event> event = receive();
        if (!event) {
            if (stop_.load()) return Resume::Kill;  // the run ends from outside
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

GdbStub::Reply GdbStub::handle(std::string_view packet) {
    if (packet.empty()) return {};
    std::string_view rest = packet.substr(1);
    switch (packet[0]) {
        case '?': return {last_stop_};
        case 'g': return registers_all();
        case 'G': return set_registers_all(rest);
        case 'p': return register_one(rest);
        case 'P': return set_register_one(rest);
        case 'm': return read_memory(rest);
        case 'M': return write_memory(rest, false);
        case 'X': return write_memory(rest, true);
        case 'c': return resume_at(rest, Resume::Continue);
        case 's': return resume_at(rest, Resume::Step);
        case 'C':
        case 'S': {  // a signal to deliver: the image has no handlers, so it goes on as with c or s
            std::string_view signal = rest, address;
            split(rest, ';', signal, address);  // the address is optional
            if (!gdb::hex_number(signal)) return {ERROR_SYNTAX};
            return resume_at(address, packet[0] == 'C' ? Resume::Continue : Resume::Step);
        }
        case 'Z': return breakpoint(rest, true);
        case 'z': return breakpoint(rest, false);
        case 'k': return {"", false, Resume::Kill};
        case 'D': return {"OK", true, Resume::Detach};
        case 'H': return {"OK"};  // one thread: every choice is that one
        case 'T': return {rest == THREAD || rest == "-1" ? "OK" : "E01"};
        case 'q': return query(packet);
        case 'Q': return set_query(packet);
        case 'v': return v_packet(packet);
        default: return {""};
    }
}

GdbStub::Reply GdbStub::query(std::string_view packet) {
    if (packet.starts_with("qSupported")) {
        stop_reasons_ = packet.find("swbreak+") != std::string_view::npos;
        char size[16];
        std::snprintf(size, sizeof size, "%zx", gdb::PACKET_MAX);
        return {std::string("PacketSize=") + size +
                ";QStartNoAckMode+;qXfer:features:read+;QCatchSyscalls+;vContSupported+" +
                (stop_reasons_ ? ";swbreak+;hwbreak+" : "")};
    }
    if (packet.starts_with("qXfer:features:read:")) return features(packet.substr(20));
    if (packet == "qAttached") return {"0"};  // the image was started for gdb: its quit kills it
    if (packet == "qC") return {std::string("QC") + THREAD};
    if (packet == "qfThreadInfo") return {std::string("m") + THREAD};
    if (packet == "qsThreadInfo") return {"l"};
    return {""};
}

GdbStub::Reply GdbStub::set_query(std::string_view packet) {
    if (packet == "QStartNoAckMode") {
        send("OK");  // still acknowledged, as gdb expects
        acks_ = false;
        return {"", false};
    }
    if (packet.starts_with("QCatchSyscalls:")) return catch_calls(packet.substr(15));
    return {""};
}

GdbStub::Reply GdbStub::v_packet(std::string_view packet) {
    if (packet == "vCont?") return {"vCont;c;C;s;S"};
    if (packet.starts_with("vKill")) return {"OK", true, Resume::Kill};
    if (!packet.starts_with("vCont;")) return {""};
    // The first action is the one thread's: c, s, or C and S with a signal.
    std::string_view action = packet.substr(6);
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    if (action == "c" || (action.size() == 3 && action[0] == 'C' && gdb::hex_number(action.substr(1))))
        return {"", false, Resume::Continue};
    if (action == "s" || (action.size() == 3 && action[0] == 'S' && gdb::hex_number(action.substr(1))))
        return {"", false, Resume::Step};
    return {ERROR_SYNTAX};
}

// c and s may name where the image goes on.
GdbStub::Reply GdbStub::resume_at(std::string_view address, Resume resume) {
    if (!address.empty()) {
        std::optional<uint64_t> at = gdb::hex_number(address);
        CpuState cpu{};
        if (!at) return {ERROR_SYNTAX};
        if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
        cpu.rip = *at;
        if (!target_.write_cpu(cpu)) return {ERROR_REFUSED};
    }
    return {"", false, resume};
}

// m ADDR,LENGTH: the bytes from ADDR on that the image could read, up to LENGTH
// and what a packet holds; an error when not even the first can be.
GdbStub::Reply GdbStub::read_memory(std::string_view args) {
    std::string_view address_text, length_text;
    if (!split(args, ',', address_text, length_text)) return {ERROR_SYNTAX};
    std::optional<uint64_t> address = gdb::hex_number(address_text), length = gdb::hex_number(length_text);
    if (!address || !length) return {ERROR_SYNTAX};
    uint64_t count = std::min<uint64_t>(*length, (gdb::PACKET_MAX - 8) / 2);
    count = memory_.accessible_prefix(*address, count, Access::Read);
    if (*length > 0 && count == 0) return {ERROR_MEMORY};
    std::vector<uint8_t> bytes(count);
    if (!memory_.read(*address, bytes)) return {ERROR_MEMORY};
    return {gdb::hex(bytes)};
}

// M ADDR,LENGTH:HEX and X ADDR,LENGTH:BINARY, the code included; whole or nothing.
GdbStub::Reply GdbStub::write_memory(std::string_view args, bool binary) {
    std::string_view where, data, address_text, length_text;
    if (!split(args, ':', where, data) || !split(where, ',', address_text, length_text)) return {ERROR_SYNTAX};
    std::optional<uint64_t> address = gdb::hex_number(address_text), length = gdb::hex_number(length_text);
    std::vector<uint8_t> bytes;
    if (!address || !length || !(binary ? gdb::unescape(data, bytes) : gdb::unhex(data, bytes)) ||
        bytes.size() != *length)
        return {ERROR_SYNTAX};
    return {target_.write_any(*address, bytes) ? "OK" : ERROR_MEMORY};
}

// Z0/z0 software and Z1/z1 hardware breakpoints, TYPE,ADDR,KIND; watchpoints are
// not offered.
GdbStub::Reply GdbStub::breakpoint(std::string_view args, bool on) {
    std::string_view type, rest, address_text, kind;
    if (!split(args, ',', type, rest) || !split(rest, ',', address_text, kind)) return {ERROR_SYNTAX};
    kind = kind.substr(0, kind.find(';'));  // conditions gdb may add are its own to evaluate
    std::optional<uint64_t> address = gdb::hex_number(address_text);
    if (!address || !gdb::hex_number(kind)) return {ERROR_SYNTAX};
    if (type != "0" && type != "1") return {""};
    BreakKind which = type == "0" ? BreakKind::Software : BreakKind::Hardware;
    return {target_.set_breakpoint(*address, which, on) ? "OK" : ERROR_REFUSED};
}

GdbStub::Reply GdbStub::registers_all() {
    CpuState cpu{};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    return {gdb::all_registers_hex(cpu)};
}

GdbStub::Reply GdbStub::set_registers_all(std::string_view hex) {
    CpuState cpu{};
    std::vector<uint8_t> bytes;
    if (!gdb::unhex(hex, bytes)) return {ERROR_SYNTAX};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::set_all_registers(cpu, bytes)) return {ERROR_SYNTAX};
    return {store_cpu(cpu) ? "OK" : ERROR_REFUSED};
}

GdbStub::Reply GdbStub::register_one(std::string_view number) {
    std::optional<uint64_t> n = gdb::hex_number(number);
    CpuState cpu{};
    std::string text;
    if (!n) return {ERROR_SYNTAX};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::register_bytes(cpu, *n, text)) return {ERROR_REFUSED};
    return {text};
}

GdbStub::Reply GdbStub::set_register_one(std::string_view args) {
    std::string_view number, value;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> n;
    if (!split(args, '=', number, value) || !(n = gdb::hex_number(number)) || !gdb::unhex(value, bytes))
        return {ERROR_SYNTAX};
    CpuState cpu{};
    if (!target_.read_cpu(cpu)) return {ERROR_REFUSED};
    if (!gdb::set_register(cpu, *n, bytes)) return {ERROR_REFUSED};
    return {store_cpu(cpu) ? "OK" : ERROR_REFUSED};
}

// The segments stay the image's (a changed one is refused), and of the flags
// only those a tracer may change on Linux change.
bool GdbStub::store_cpu(const CpuState& wanted) {
    CpuState now{};
    if (!target_.read_cpu(now)) return false;
    if (wanted.cs != now.cs || wanted.ss != now.ss || wanted.ds != now.ds || wanted.es != now.es ||
        wanted.fs != now.fs || wanted.gs != now.gs)
        return false;
    CpuState cpu = wanted;
    cpu.eflags = (now.eflags & ~CHANGEABLE_FLAGS) | (wanted.eflags & CHANGEABLE_FLAGS);
    cpu.orig_rax = now.orig_rax;
    return target_.write_cpu(cpu);
}

// target.xml:OFFSET,LENGTH, in pieces: 'm' with more to come, 'l' for the last.
GdbStub::Reply GdbStub::features(std::string_view args) {
    std::string_view annex, range, offset_text, length_text;
    if (!split(args, ':', annex, range) || !split(range, ',', offset_text, length_text)) return {ERROR_SYNTAX};
    std::optional<uint64_t> offset = gdb::hex_number(offset_text), length = gdb::hex_number(length_text);
    if (!offset || !length) return {ERROR_SYNTAX};
    if (annex != "target.xml") return {"E00"};
    const std::string& document = gdb::target_description();
    if (*offset >= document.size()) return {"l"};
    uint64_t count = std::min<uint64_t>(*length, (gdb::PACKET_MAX - 8) / 2);
    std::string piece = document.substr(*offset, count);
    bool last = *offset + piece.size() >= document.size();
    return {(last ? "l" : "m") + gdb::escape(piece)};
}

// QCatchSyscalls:0 (none), :1 (all) or :1;N;N... (those numbers, in hex).
GdbStub::Reply GdbStub::catch_calls(std::string_view args) {
    if (args == "0") {
        catch_all_ = false;
        caught_.clear();
        return {"OK"};
    }
    if (!args.starts_with('1')) return {ERROR_SYNTAX};
    std::set<uint64_t> numbers;
    std::string_view list = args.substr(1);
    while (!list.empty()) {
        if (list[0] != ';') return {ERROR_SYNTAX};
        list.remove_prefix(1);
        std::string_view number = list.substr(0, list.find(';'));
        std::optional<uint64_t> n = gdb::hex_number(number);
        if (!n) return {ERROR_SYNTAX};
        numbers.insert(*n);
        list.remove_prefix(number.size());
    }
    catch_all_ = numbers.empty();
    caught_ = std::move(numbers);
    return {"OK"};
}

void GdbStub::acknowledge(bool whole) {
    if (acks_ && connection_.valid()) (void)!::send(connection_.get(), whole ? "+" : "-", 1, MSG_NOSIGNAL);
}

// In acknowledged mode a packet is sent again while gdb says it came garbled.
void GdbStub::send(const std::string& data) {
    if (!connection_.valid()) return;
    std::string packet = gdb::frame(data);
    for (int attempt = 0; attempt < RESENDS_MAX; attempt++) {
        size_t done = 0;
        while (done < packet.size()) {
            ssize_t n = ::send(connection_.get(), packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR && !stop_.load()) continue;
            if (n <= 0) {
                close();
                return;
            }
            done += static_cast<size_t>(n);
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
        if (!connection_.valid() || stop_.load()) return std::nullopt;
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

void GdbStub::close() {
    std::lock_guard lock(mutex_);
    connection_.reset();
    running_ = false;
    changed_.notify_all();
}

void GdbStub::set_running(bool running) {
    {
        std::lock_guard lock(mutex_);
        running_ = running && connection_.valid();
        if (running_) resumes_++;
    }
    changed_.notify_all();
}

// While the image runs, gdb says nothing but Ctrl-C: any byte that comes, or
// the connection's end, stops the image for the stub to read it. Each resume is
// watched anew: a stop and the next resume can both come before this thread
// wakes, and the bytes that one poll saw may have been read at that stop.
void GdbStub::watch_for_interrupts() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return done_ || running_; });
        if (done_) return;
        uint64_t resume = resumes_;
        pollfd p{connection_.get(), POLLIN, 0};
        lock.unlock();
        int ready = poll(&p, 1, WATCH_POLL_MS);
        lock.lock();
        if (ready <= 0 || !running_ || resumes_ != resume) continue;
        target_.interrupt();
        changed_.wait(lock, [&] { return done_ || !running_ || resumes_ != resume; });
    }
}

}  // namespace hk
