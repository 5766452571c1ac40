#include "console/terminal_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "host/write_all.h"

namespace hk::terminal_guard {
namespace {

// Written before the handlers are installed and read only after: plain data,
// except for what handlers and the run's thread both change.
struct Guard {
    int in = -1, out = -1;
    // Written once, before own_saved.known (or the shared one) is set.
    termios editing{};
    EditKeys keys;
    SavedSettings own_saved;
    SavedSettings* saved = &own_saved;
    std::atomic<bool> reading_settings{false};
    std::atomic<bool> taken{false};    // between take() and release()
    std::atomic<bool> applied{false};  // the editing settings are in force
    std::atomic<bool> reading{false};
    std::atomic<bool> redraw{false};
    std::atomic<bool> line_end_pending{false};
    std::atomic<int> key_signal{0};
    std::atomic<uint32_t> continues{0};  // SIGCONTs handled
    // From a stop signal to the next SIGCONT: the terminal, given back, waits for
    // that continue even where the stop was not had (an orphaned process group).
    std::atomic<bool> awaiting_continue{false};
    void (*before_stop)() = nullptr;
    std::atomic<bool> own_line_state{true};
    std::atomic<bool>* at_line_start = &own_line_state;
};

Guard g;

// A terminal that is not this process's controlling one has no foreground to keep to.
bool in_foreground() {
    pid_t foreground = tcgetpgrp(g.in);
    return foreground < 0 || foreground == getpgrp();
}

// A signal that the terminal raised for a key comes from the kernel; kill() and
// the supervising process send it as a user.
bool from_terminal(const siginfo_t* info) { return info && info->si_code == SI_KERNEL; }

// The echo of a signal key, as ECHOCTL shows it: after the line end it may hold back.
void echo_key(uint8_t key) {
    if (!g.saved->known.load() || !g.keys.echo || !g.keys.echo_control || key == 0) return;
    if (g.line_end_pending.exchange(false)) write_all(g.out, "\n");
    char shown[2] = {'^', static_cast<char>(key ^ 0x40)};
    write_all(g.out, std::string_view(shown, sizeof shown));
    g.at_line_start->store(false);
}

void on_continue(int);

void install_continue_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_continue;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
}

void on_stop(int sig, siginfo_t* info, void*);

// SA_RESTART: a stop and continue must not break the host call that the run's
// thread is in (the native engine's wait for its image, a background write that
// the terminal stopped); a wait for typed input wakes up all the same, poll is
// never restarted.
void install_stop_handler(int sig) {
    struct sigaction sa {};
    sa.sa_sigaction = on_stop;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// The terminal as it was and what others wait for let go of, then the stop that
// the signal would have made; on SIGCONT the handler below takes the terminal again.
void on_stop(int sig, siginfo_t* info, void*) {
    int saved_errno = errno;
    g.awaiting_continue.store(true);
    if (g.taken.load()) {
        if (sig == SIGTSTP && from_terminal(info)) echo_key(g.keys.suspend);
        give_back();
    }
    if (g.before_stop) g.before_stop();
    signal(sig, SIG_DFL);
    // Raised while still blocked, the stop merges with the same one sent again
    // meanwhile (to the group and passed on by the supervising process): it stops
    // once, and a SIGCONT that comes first takes it back.
    raise(sig);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, sig);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until continued
    install_stop_handler(sig);
    errno = saved_errno;
}

// Non-canonical, without echo, one byte at a time: hostkernel edits and echoes.
termios editing_settings(const termios& found) {
    termios editing = found;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    editing.c_cc[VMIN] = 1;
    editing.c_cc[VTIME] = 0;
    return editing;
}

// The terminal's settings, read at the first foreground taking (tcgetattr is
// async-signal-safe, the rest is computation). False when they cannot be read,
// or while the other side of a signal handler reads them: that one takes the
// terminal then.
bool read_settings() {
    if (g.saved->known.load()) return true;
    if (g.reading_settings.exchange(true)) return false;
    termios found{};
    bool read = tcgetattr(g.in, &found) == 0;
    if (read) {
        g.keys = edit_keys(found);
        g.editing = editing_settings(found);
        g.saved->settings = found;
        g.saved->known.store(true);
    }
    g.reading_settings.store(false);
    return read;
}

bool apply_editing() {
    if (!read_settings() || tcsetattr(g.in, TCSANOW, &g.editing) != 0) return false;
    g.applied.store(true);
    return true;
}

// In the background the terminal is someone else's: it is taken at the next
// SIGCONT, or read, in the foreground.
void apply_in_foreground() {
    if (!g.taken.load() || !in_foreground() || !apply_editing()) return;
    if (g.reading.load()) g.redraw.store(true);
}

void on_continue(int) {
    int saved_errno = errno;
    g.continues.fetch_add(1);
    g.awaiting_continue.store(false);
    apply_in_foreground();
    errno = saved_errno;
}

}  // namespace

bool take(int in) {
    g.in = in;
    g.taken.store(true);
    if (!in_foreground() || apply_editing()) return true;
    // A SIGCONT handled meanwhile may have taken it.
    if (g.applied.load()) return true;
    release();
    return false;
}

const EditKeys* keys() { return g.saved->known.load() ? &g.keys : nullptr; }

void share_saved_settings(SavedSettings& shared) { g.saved = &shared; }

void handle_stops(void (*before_stop)()) {
    g.before_stop = before_stop;
    for (int sig : STOP_SIGNALS) install_stop_handler(sig);
    install_continue_handler();
}

bool applied() { return g.applied.load(); }

int stop_in_background() {
    if (!g.taken.load()) return 0;
    // SIGCONT let in for the stop: its handler counts the continue.
    uint32_t continues = g.continues.load();
    if (in_foreground()) {
        if (!g.applied.load() && !g.awaiting_continue.load()) apply_in_foreground();
        return 0;
    }
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGCONT);
    pthread_sigmask(SIG_UNBLOCK, &held, &old);
    // A continue (fg) between the check and the unblock took the terminal: no stop.
    if (g.continues.load() != continues) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return EINTR;
    }
    raise(SIGTTIN);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return g.continues.load() != continues ? EINTR : EIO;
}

void release() {
    if (g.taken.exchange(false)) give_back();
}

void give_back() {
    if (!g.applied.load() || !in_foreground()) return;
    if (tcsetattr(g.in, TCSANOW, &g.saved->settings) == 0) g.applied.store(false);
}

void watch_output(int out) { g.out = out; }
void note_output_end(bool at_line_start) { g.at_line_start->store(at_line_start); }
void share_line_state(std::atomic<bool>& flag) { g.at_line_start = &flag; }

void end_on_fresh_line() {
    if (g.out < 0 || g.at_line_start->exchange(true)) return;
    write_all(g.out, "\n");
}

void set_reading(bool reading) { g.reading.store(reading); }
bool take_redraw() { return g.redraw.exchange(false); }
std::atomic<bool>& line_end_pending() { return g.line_end_pending; }

void note_signal(int sig, const siginfo_t* info) {
    if ((sig == SIGINT || sig == SIGQUIT) && from_terminal(info)) g.key_signal.store(sig);
}

int key_signal() { return g.key_signal.load(); }

}  // namespace hk::terminal_guard
