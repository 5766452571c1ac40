#include "host/quiet_thread.h"

#include <pthread.h>
#include <signal.h>

namespace hk {

// A thread starts with the mask of the one that starts it.
std::thread start_quiet_thread(std::function<void()> body) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace hk
