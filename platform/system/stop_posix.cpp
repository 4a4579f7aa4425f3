#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "stop.hpp"

namespace platform {
namespace {

// Read by every thread and set in the handler: a lock-free atomic is both
// signal-safe and free of data races.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
int g_pipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    g_stop.store(true);
    if (g_pipe[1] >= 0) {
        const char byte = 1;
        // Non-blocking: once the pipe holds a byte, more are not needed.
        [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

void catchStopSignals() {
    if (g_pipe[0] < 0 && ::pipe(g_pipe) == 0) {
        for (int fd : g_pipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // Without SA_RESTART, so that a blocking call returns at once too.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (a closed pipe) shows as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return g_stop.load(std::memory_order_relaxed); }

void requestStop() { onStopSignal(0); }

int stopDescriptor() { return g_pipe[0]; }

void stopCompleted() {}

StopSignalsBlocked::StopSignalsBlocked() {
    static_assert(sizeof saved_ >= sizeof(sigset_t), "room for a signal mask");
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
    std::memcpy(saved_, &previous, sizeof previous);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    sigset_t previous;
    std::memcpy(&previous, saved_, sizeof previous);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace platform
