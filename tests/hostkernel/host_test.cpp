// The host primitives that hostkernel's parts share: writing a whole buffer, a
// thread that takes no signals, the wake-up of a wait and the run's end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console/fd_console.h"
#include "host/quiet_thread.h"
#include "host/wakeup.h"
#include "run_end.h"
#include "host/write_all.h"

namespace {

// Interrupts a blocked host call: no SA_RESTART, a handler that does nothing.
constexpr int INTERRUPT = SIGURG;
void on_interrupt(int) {}

class HostIo : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        ASSERT_EQ(sigaction(INTERRUPT, &sa, &old_), 0);
        ASSERT_EQ(pipe(ends_), 0);
    }
    void TearDown() override {
        for (int fd : ends_)
            if (fd >= 0) close(fd);
        sigaction(INTERRUPT, &old_, nullptr);
    }
    // Writes bytes from a thread of its own while this one interrupts it with
    // signals until it is done; what write_all returned. A writer that many
    // signals did not end is let go by reading the pipe here, if drain_if_stuck.
    size_t write_interrupted(const std::vector<uint8_t>& bytes, const std::atomic<int>* give_up,
                             bool drain_if_stuck = false) {
        constexpr int SIGNALS_MAX = 1'000'000;
        std::atomic<bool> done{false};
        size_t written = 0;
        int error = 0;
        std::thread writer([&] {
            written = hk::write_all(ends_[1], bytes, give_up);
            error = errno;
            done = true;
        });
        for (int sent = 0; !done && sent < SIGNALS_MAX; sent++) {
            pthread_kill(writer.native_handle(), INTERRUPT);
            std::this_thread::yield();
        }
        uint8_t buffer[4096];
        if (drain_if_stuck && !done) fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        while (drain_if_stuck && !done) (void)!read(ends_[0], buffer, sizeof buffer);
        writer.join();
        errno = error;
        return written;
    }
    int ends_[2] = {-1, -1};
    struct sigaction old_ {};
};

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// A pipe holds 64 KiB: 4 MiB through it is written in many pieces, many of them
// cut short by a signal.
TEST_F(HostIo, WriteAllWritesEverythingInOrderThroughShortWritesAndSignals) {
    const std::vector<uint8_t> sent = pattern(4 << 20);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buffer[1000];  // small reads: the writer is woken with a little room, again and again
        ssize_t n;
        while ((n = read(ends_[0], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
    });
    std::atomic<int> never{0};
    EXPECT_EQ(write_interrupted(sent, &never), sent.size());
    close(ends_[1]);
    ends_[1] = -1;
    reader.join();
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

// Nobody reads the pipe: the write blocks once it is full, until a signal comes
// while the flag says to give up.
TEST_F(HostIo, WriteAllGivesUpAnInterruptedWriteOnceTheFlagIsSet) {
    const std::vector<uint8_t> sent = pattern(1 << 20);
    std::atomic<int> give_up{1};
    size_t written = write_interrupted(sent, &give_up, true);
    EXPECT_LT(written, sent.size());
    EXPECT_EQ(errno, EINTR);
}

TEST_F(HostIo, WriteAllSaysWhyADescriptorRefused) {
    errno = 0;
    EXPECT_EQ(hk::write_all(ends_[0], "refused"), 0u) << "the read end of a pipe takes no write";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hk::write_all(ends_[1], ""), 0u);
}

// The default action of SIGPIPE would end this test's process.
TEST_F(HostIo, SendAllToAPeerThatHasGoneIsAnErrorNotASignal) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    const std::vector<uint8_t> sent = pattern(100);
    errno = 0;
    EXPECT_EQ(hk::send_all(pair[0], sent), 0u);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

// SIGKILL and SIGSTOP cannot be blocked; glibc keeps the two below SIGRTMIN for itself.
std::vector<int> blockable_signals() {
    std::vector<int> signals;
    for (int sig = 1; sig < 32; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) signals.push_back(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) signals.push_back(sig);
    return signals;
}

TEST(QuietThread, BlocksEverySignalFromItsStartAndLeavesTheCallersMaskAlone) {
    sigset_t before, after, in_thread;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::thread thread = hk::start_quiet_thread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &in_thread); });
    thread.join();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig : blockable_signals()) {
        EXPECT_EQ(sigismember(&in_thread, sig), 1) << "signal " << sig << " reaches the quiet thread";
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "the caller's mask changed for " << sig;
    }
}

// Whether wake alone ends a wait on a descriptor that never becomes ready.
bool ends_wait(const hk::Wakeup& wake) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    pollfd never{ends[0], POLLIN, 0};
    int ready = hk::wait_woken(std::span(&never, 1), {&wake}, 0);
    close(ends[0]);
    close(ends[1]);
    return ready == 1 && never.revents == 0;
}

TEST(Wakeup, ARaiseBeforeTheWaitEndsItAndStaysUntilReset) {
    hk::Wakeup wake;
    ASSERT_GE(wake.fd(), 3) << "made above the standard descriptors";
    EXPECT_FALSE(ends_wait(wake));
    wake.raise();
    EXPECT_TRUE(ends_wait(wake));
    EXPECT_TRUE(ends_wait(wake)) << "a raise stays until reset";
    wake.reset();
    EXPECT_FALSE(ends_wait(wake));
}

TEST(RunEnd, TheFirstReasonHoldsAndTheWakeUpIsRaisedWithIt) {
    hk::RunEnd end;
    EXPECT_EQ(end.load(), hk::END_NONE);
    EXPECT_FALSE(ends_wait(end.wakeup()));
    end.end(hk::END_INTERRUPT);
    end.end(hk::END_TIMEOUT);
    EXPECT_EQ(end.load(), hk::END_INTERRUPT);
    EXPECT_EQ(end.reason().load(), hk::END_INTERRUPT);
    EXPECT_TRUE(ends_wait(end.wakeup()));
}

// The host call that a thread of this process is blocked in, by number; -1 when
// it runs or its state cannot be read.
long blocked_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return file >> nr ? nr : -1;
}

// A console read waits on its descriptor alone until the run ends, then ends
// as cut off at once: whether the end comes before or while it waits.
TEST(RunEnd, EndsAConsoleReadThatWaitsForInput) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    hk::RunEnd run_end;
    hk::FdSource source(ends[0], run_end);
    std::atomic<pid_t> reader_tid{0};
    std::atomic<int64_t> result{0};
    std::thread reader([&] {
        reader_tid = gettid();
        uint8_t buffer[16];
        result = source.read(buffer);
    });
    constexpr int LOOKS_MAX = 1'000'000;
    for (int i = 0; i < LOOKS_MAX && (reader_tid == 0 || blocked_in(reader_tid) != SYS_ppoll); i++)
        std::this_thread::yield();
    run_end.end(hk::END_TIMEOUT);
    for (int i = 0; i < LOOKS_MAX && result == 0; i++) std::this_thread::yield();
    bool woken = result != 0;
    if (!woken) (void)!write(ends[1], "x", 1);  // lets a reader that the end did not wake go
    reader.join();
    EXPECT_TRUE(woken) << "the end of the run did not wake the read";
    EXPECT_EQ(result, hk::ConsoleSource::kRunEnded);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
