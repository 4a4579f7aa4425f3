#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "stop.hpp"

namespace platform {
namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    g_stop = 1;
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

bool stopRequested() { return g_stop != 0; }

void requestStop() { onStopSignal(0); }

int stopDescriptor() { return g_pipe[0]; }

}  // namespace platform
