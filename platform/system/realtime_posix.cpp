#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef TRACKOSC_HAVE_DBUS
#include <dbus/dbus.h>
#endif

#include "realtime.hpp"

namespace platform {
namespace {

// rtkit's own ceiling unless it says otherwise: it refuses a process whose
// RLIMIT_RTTIME is unlimited or above it.
constexpr std::int64_t kRtTimeUs = 200000;
// How long the start waits for rtkit's answer: a bus that does not answer
// must not keep the stream waiting longer than the socket's buffer holds.
constexpr int kAskRtkitMs = 1000;

constexpr const char* kGivenUp =
    "normal priority since it ran past RLIMIT_RTTIME without sleeping once (a flood?): real-time given up";

// The threads granted real-time: the forwarding thread, and each MIDI
// port's. The kernel's signal does not say which of them ran too long, so
// it takes real-time from all of them.
constexpr int kMaxThreads = 8;
std::atomic<long> g_realtimeTids[kMaxThreads] = {};
std::atomic<bool> g_givenUp{false};
std::atomic<bool> g_wanted{true};

bool enter(long tid) {
    for (std::atomic<long>& slot : g_realtimeTids) {
        long empty = 0;
        if (slot.compare_exchange_strong(empty, tid)) return true;
    }
    return false;
}

void leave(long tid) {
    for (std::atomic<long>& slot : g_realtimeTids) {
        long own = tid;
        if (slot.compare_exchange_strong(own, 0)) return;
    }
}

long ownTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// The kernel's signal that the real-time thread ran RLIMIT_RTTIME's soft
// limit without sleeping once (a flood it cannot keep up with, or a fault):
// back to normal priority, before the hard limit would end the program.
void onTooLongAwake(int) {
    const int saved = errno;
    for (std::atomic<long>& slot : g_realtimeTids) {
        const long tid = slot.load();
        if (tid == 0) continue;
        sched_param normal{};
        ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER, &normal);
        g_givenUp.store(true);
    }
    errno = saved;
}

// Soft limit half the hard one: the warning comes while there is time to
// act on it.
void limitRunTime(std::int64_t hardUs) {
    rlimit r{};
    r.rlim_max = static_cast<rlim_t>(hardUs);
    r.rlim_cur = static_cast<rlim_t>(hardUs / 2);
    rlimit now{};
    if (::getrlimit(RLIMIT_RTTIME, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < r.rlim_max) {
        r.rlim_max = now.rlim_max;
        r.rlim_cur = now.rlim_max / 2;
    }
    ::setrlimit(RLIMIT_RTTIME, &r);
    struct sigaction action {};
    action.sa_handler = onTooLongAwake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXCPU, &action, nullptr);
}

std::string rtprioText();

// Which right let it: the limit, or (root's, a unit's AmbientCapabilities=) the capability.
std::string rightText(int priority) {
    rlimit r{};
    if (::getrlimit(RLIMIT_RTPRIO, &r) == 0 && (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= static_cast<rlim_t>(priority)))
        return rtprioText();
    return "CAP_SYS_NICE";
}

std::string rtprioText() {
    rlimit r{};
    if (::getrlimit(RLIMIT_RTPRIO, &r) != 0) return "ulimit -r is unknown";
    if (r.rlim_cur == RLIM_INFINITY) return "ulimit -r is unlimited";
    return "ulimit -r is " + std::to_string(static_cast<unsigned long long>(r.rlim_cur));
}

#ifdef TRACKOSC_HAVE_DBUS
constexpr const char* kRtkit = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

// One of rtkit's properties as a number, or `otherwise`.
std::int64_t rtkitProperty(DBusConnection* bus, const char* name, std::int64_t otherwise) {
    DBusMessage* m = dbus_message_new_method_call(kRtkit, kRtkitPath, "org.freedesktop.DBus.Properties", "Get");
    if (m == nullptr) return otherwise;
    const char* interface = kRtkit;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, kAskRtkitMs, &error);
    dbus_message_unref(m);
    std::int64_t value = otherwise;
    if (reply != nullptr) {
        DBusMessageIter top, inside;
        if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&top, &inside);
            const int type = dbus_message_iter_get_arg_type(&inside);
            if (type == DBUS_TYPE_INT32) {
                dbus_int32_t v = 0;
                dbus_message_iter_get_basic(&inside, &v);
                value = v;
            } else if (type == DBUS_TYPE_INT64) {
                dbus_int64_t v = 0;
                dbus_message_iter_get_basic(&inside, &v);
                value = v;
            }
        }
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    return value;
}

// Empty when granted; else what rtkit or the bus said. `priority` may come
// down to rtkit's ceiling.
std::string askRtkit(long tid, int& priority) {
    DBusError error;
    dbus_error_init(&error);
    // A connection of our own, closed after: no bus thread stays behind.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        std::string why = std::string("no system bus (") + (error.message ? error.message : "?") + ")";
        dbus_error_free(&error);
        return why;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    const std::int64_t ceiling = rtkitProperty(bus, "MaxRealtimePriority", 20);
    if (ceiling < priority) priority = static_cast<int>(ceiling);
    limitRunTime(rtkitProperty(bus, "RTTimeUSecMax", kRtTimeUs));
    std::string why;
    DBusMessage* m = dbus_message_new_method_call(kRtkit, kRtkitPath, kRtkit, "MakeThreadRealtime");
    if (m == nullptr) {
        why = "out of memory";
    } else {
        dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
        dbus_uint32_t level = static_cast<dbus_uint32_t>(priority);
        dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, kAskRtkitMs, &error);
        dbus_message_unref(m);
        if (reply != nullptr)
            dbus_message_unref(reply);
        else
            why = std::string(error.message ? error.message : "no answer");
    }
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return why;
}
#endif

}  // namespace

void setRealtimeWanted(bool wanted) { g_wanted.store(wanted); }

bool realtimeWanted() { return g_wanted.load(); }

RealtimeThread::RealtimeThread(bool wanted) {
    if (!wanted) {
        text_ = givenUpText_ = "normal priority: --no-realtime";
        return;
    }
    const long tid = ownTid();
    handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(tid));
    int priority = kRealtimePriority;
    limitRunTime(kRtTimeUs);
    if (!enter(tid)) {
        text_ = givenUpText_ = "normal priority: " + std::to_string(kMaxThreads) + " threads are real-time already";
        return;
    }
    // Threads this one starts later (the resolver's) begin at normal priority.
    sched_param p{};
    p.sched_priority = priority;
    if (::sched_setscheduler(static_cast<pid_t>(tid), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0) {
        granted_ = true;
        text_ = "real-time, priority " + std::to_string(priority) + ", directly (" + rightText(priority) + ")";
        givenUpText_ = kGivenUp;
        return;
    }
    const std::string limit = rtprioText();
#ifdef TRACKOSC_HAVE_DBUS
    const std::string refused = askRtkit(tid, priority);
    if (refused.empty() && ::sched_getscheduler(static_cast<pid_t>(tid)) != SCHED_OTHER) {
        granted_ = true;
        text_ = "real-time, priority " + std::to_string(priority) + ", by rtkit";
        givenUpText_ = kGivenUp;
        return;
    }
    const std::string why = limit + " and rtkit refused: " + refused;
#else
    const std::string why = limit + " and this build has no rtkit";
#endif
    leave(tid);
    text_ = givenUpText_ = "normal priority: " + why +
                           "; the audio group's limits grant it (adduser $USER audio, then log in again)";
}

RealtimeThread::~RealtimeThread() {
    if (!granted_) return;
    const long tid = static_cast<long>(reinterpret_cast<std::intptr_t>(handle_));
    leave(tid);
    sched_param normal{};
    ::sched_setscheduler(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(handle_)), SCHED_OTHER, &normal);
}

bool RealtimeThread::granted() const { return granted_ && !g_givenUp.load(std::memory_order_relaxed); }

}  // namespace platform
