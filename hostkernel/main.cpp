// hostkernel: runs one image as its kernel would, as the command line asks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "console/host_console.h"
#include "console/terminal_guard.h"
#include "kernel/read_ahead.h"
#include "run.h"
#include "supervisor.h"
#include "trace_file.h"
#include "version.h"

namespace {

hk::RunEnd g_run_end;

// A signal that ends the run as Ctrl-C does, with its own status, 128 + N. The
// first reason to end holds; a key of the terminal is noted for its echo.
void on_ending_signal(int sig, siginfo_t* info, void*) {
    g_run_end.end(hk::END_BY_SIGNAL + sig);
    hk::terminal_guard::note_signal(sig, info);
}

// Before the run's process is forked, so that it has them from its first
// instruction, whenever a signal comes; the supervising parent keeps them all
// blocked and takes them with sigtimedwait. The lease signal and SIGIO go through
// the read-ahead's handler first: one sent from outside ends the run as the others
// do, a lease's break never does.
void handle_ending_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_ending_signal;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: a wait for the image must wake up
    sigset_t ending = hk::ending_signals();
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&ending, sig) == 1) sigaction(sig, &sa, nullptr);
    hk::handle_lease_signals(on_ending_signal);
    signal(SIGPIPE, SIG_IGN);  // a closed output is a hang-up, reported by write
}

// Every error ends here: one line on stderr and the host-failure status.
int fail(const std::string& message) {
    std::fprintf(stderr, "hostkernel: %s\n", message.c_str());
    return hk::STATUS_HOST_FAILURE;
}

int usage_error(const std::string& message) {
    fail(message);
    std::fputs("Try 'hostkernel --help'.\n", stderr);
    return hk::STATUS_HOST_FAILURE;
}

// Help and version go to stdout; a stdout that takes nothing is a failure.
int print(const std::string& text) {
    errno = 0;
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::string message = "cannot write to standard output";
    return fail(errno ? message + ": " + std::strerror(errno) : message);
}

int run(hk::RunConfig& config, hk::OutputFiles& files) {
    config.trace_text = files.text.stream();
    config.trace_json = files.json.stream();
    config.stats_json = files.stats_json.stream();
    hk::TraceSummary summary;
    if (files.summary.stream()) config.summary = &summary;

    // Ctrl-Z, SIGTTIN, SIGTTOU: no host writer waits for a stopped run.
    hk::terminal_guard::handle_stops(hk::give_up_leases);

    // The sink lives until the end: what it holds back is sent when it goes.
    hk::HostConsole console = hk::open_host_console(STDIN_FILENO, STDOUT_FILENO, g_run_end);
    config.input = console.input.get();
    config.output = console.output.get();
    config.run_end = &g_run_end;
    config.confine = true;  // this process does this run only: a child of the supervising one
    hk::RunResult result = hk::run(config);  // the console finished, the terminal has its settings back
    if (result.outcome == hk::Outcome::Interrupted) std::fputs(hk::ending_message(result.exit_code).c_str(), stderr);
    if (config.summary) std::fputs(summary.table().c_str(), files.summary.stream());
    return result.status();
}

// A standard descriptor that was closed is opened on /dev/null, so that nothing
// hostkernel opens later takes its number: a closed input is then an ended one.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_descriptors();
    hk::Result<hk::CommandLine> line = hk::read_command_line(argc, argv);
    if (!line) return usage_error(line.error());
    if (line->show == hk::Show::Help) return print(hk::help_text());
    if (line->show == hk::Show::Version) return print("hostkernel " HOSTKERNEL_VERSION "\n");

    handle_ending_signals();
    hk::supervise_run(line->config.timeout_seconds);
    hk::OutputFiles files;
    if (hk::Result<void> opened = files.open(line->trace_text, line->trace_json, line->summary, line->stats_json);
        !opened)
        return fail(opened.error());
    int status = run(line->config, files);
    for (hk::TraceFile* file : files.all())
        if (hk::Result<void> written = file->check(); !written) status = fail(written.error());
    return status;
}
