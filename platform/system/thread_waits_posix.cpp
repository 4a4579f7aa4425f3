/*
 * Takes the run queue's time from a schedstat descriptor opened once, and the switch counts from
 * getrusage. The descriptor stays with the thread that constructed the object, while getrusage
 * answers for whichever thread calls, so the two agree only on that one thread. If the open
 * failed, read() returns zeros without asking getrusage.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "thread_waits.hpp"

namespace platform {
namespace {

// Linux's schedstat: "ON_CPU_NS RUN_QUEUE_NS TIMESLICES"; the second field.
std::int64_t secondField(const char* text) {
    const char* p = text;
    while (*p != '\0' && *p != ' ') ++p;
    if (*p == '\0') return -1;
    char* end = nullptr;
    const long long v = std::strtoll(p + 1, &end, 10);
    // "812 4500 7" gives 4500, as strtoll stops at the next space; with no digits there `end` has
    // not moved, and runQueueNs turns the -1 into 0.
    return end == p + 1 ? -1 : static_cast<std::int64_t>(v);
}

}  // namespace

OwnThreadWaits::OwnThreadWaits() {
#ifdef __linux__
    // Kept open: each reading is one pread of a file the kernel writes anew.
    schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
#endif
}

OwnThreadWaits::~OwnThreadWaits() {
    if (schedstat_ >= 0) ::close(schedstat_);
}

bool OwnThreadWaits::measured() const { return schedstat_ >= 0; }

std::int64_t OwnThreadWaits::runQueueNs() const {
    if (schedstat_ < 0) return 0;
    char text[96];
    // Reading at offset 0 starts over each time without a seek; one byte is held back for the
    // terminator.
    const ssize_t n = ::pread(schedstat_, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    const std::int64_t v = secondField(text);
    return v < 0 ? 0 : v;
}

std::uint64_t OwnThreadWaits::voluntarySwitches() const {
#ifdef RUSAGE_THREAD
    struct rusage u {};
    if (::getrusage(RUSAGE_THREAD, &u) == 0) return static_cast<std::uint64_t>(u.ru_nvcsw);
#endif
    return 0;
}

ThreadWaits OwnThreadWaits::read() const {
    ThreadWaits w;
    if (!measured()) return w;
    w.measured = true;
    w.runQueueNs = runQueueNs();
#ifdef RUSAGE_THREAD
    struct rusage u {};
    if (::getrusage(RUSAGE_THREAD, &u) == 0) {
        w.involuntarySwitches = static_cast<std::uint64_t>(u.ru_nivcsw);
        w.voluntarySwitches = static_cast<std::uint64_t>(u.ru_nvcsw);
    }
#endif
    return w;
}

const char* threadWaitsMissing() { return "not measured on this system"; }

}  // namespace platform
