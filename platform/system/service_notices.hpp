// What a program started by a service manager tells it (Type=notify,
// WatchdogSec=): that it is ready, how it is doing, that it is alive, that
// it is stopping. systemd's datagram protocol, as sd_notify(3) documents
// it: one AF_UNIX datagram of KEY=VALUE lines to the socket named by
// NOTIFY_SOCKET, a path or, after '@', an abstract name.
// service_notices_posix.cpp implements it; service_notices_win32.cpp has
// no service manager to tell, and says nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

class ServiceNotices {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once. Without
    // the first, or with one it cannot use, there is nobody to tell.
    ServiceNotices();
    ~ServiceNotices();
    ServiceNotices(const ServiceNotices&) = delete;
    ServiceNotices& operator=(const ServiceNotices&) = delete;

    bool present() const { return socket_ >= 0; }
    // What WATCHDOG_USEC gives this process before the manager acts, in
    // nanoseconds; 0 when no watchdog watches it.
    std::int64_t watchdogNs() const { return watchdogNs_; }
    // One datagram. Never waits: a manager that does not take it (its
    // queue is full) loses it, and false says so.
    bool send(std::string_view text);

private:
    long long socket_ = -1;  // a descriptor; never one on Windows
    std::int64_t watchdogNs_ = 0;
    unsigned char address_[112] = {};  // the socket's address, as the system takes it
    unsigned addressSize_ = 0;
};

}  // namespace platform
