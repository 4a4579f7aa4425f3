// What the tap tells a service manager that started it: READY=1 once it
// listens and its maps are read, STATUS= with its counts once a second,
// WATCHDOG=1 from the forwarding loop itself, STOPPING=1 at the end. The
// watchdog's word comes only from the loop's own turns, so a loop that
// waits for a quiet stream still says it, and one that is stuck does not.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/system/service_notices.hpp"
#include "tap/forwarder.hpp"
#include "tap/watch.hpp"

namespace tap {

class ServiceReport {
public:
    explicit ServiceReport(platform::ServiceNotices& notices);

    // Anybody to tell at all; without, the loop is given no report.
    bool present() const { return notices_.present(); }
    void ready(std::int64_t nowNs);
    // When the loop must next be awake for the watchdog; never without one.
    std::int64_t dueNs() const { return dueNs_; }
    // At every turn of the loop: a compare, and a datagram only when due.
    void onLoop(std::int64_t nowNs) {
        if (nowNs >= dueNs_) keepAlive(nowNs);
    }
    void status(const std::string& counts);
    void stopping();

private:
    void keepAlive(std::int64_t nowNs);

    platform::ServiceNotices& notices_;
    // Half the manager's timeout, as sd_watchdog_enabled(3) advises.
    std::int64_t intervalNs_ = 0;
    std::int64_t dueNs_ = std::numeric_limits<std::int64_t>::max();
};

// The counts STATUS= carries: the stream's rate and what became of it.
std::string serviceStatus(const StreamStats& stats, const std::vector<Target>& targets, const ForwardCounts& counts,
                          std::int64_t wallNs);

}  // namespace tap
