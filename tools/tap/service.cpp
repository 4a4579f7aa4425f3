/*
 * Words the messages for the service manager and sends them through the notices object; ready must
 * run first, since it arms the watchdog deadline that keepAlive then moves on.
 */
#include "tap/service.hpp"

namespace tap {

ServiceReport::ServiceReport(platform::ServiceNotices& notices)
    : notices_(notices), intervalNs_(notices.watchdogNs() / 2) {}

void ServiceReport::ready(std::int64_t nowNs) {
    notices_.send("READY=1\nSTATUS=listening");
    // An interval of zero leaves dueNs_ at its maximum, so onLoop never sends.
    if (intervalNs_ > 0) keepAlive(nowNs);
}

void ServiceReport::keepAlive(std::int64_t nowNs) {
    notices_.send("WATCHDOG=1");
    // Counted from now, not from the missed deadline, so a late turn sends one word, not a burst.
    dueNs_ = nowNs + intervalNs_;
}

void ServiceReport::status(const std::string& counts) { notices_.send("STATUS=" + counts); }

void ServiceReport::stopping() { notices_.send("STOPPING=1"); }

std::string serviceStatus(const StreamStats& stats, const std::vector<Target>& targets, const ForwardCounts& counts,
                          std::int64_t wallNs) {
    std::uint64_t refused = 0, dropped = 0;
    for (const Target& t : targets) {
        refused += t.counts().refused;
        dropped += t.counts().dropped;
    }
    const StreamStats::Second sec = stats.lastSecond(wallNs);
    // Adding 0.5 before the cut rounds to nearest: 119.6 shows as 120.
    return std::to_string(static_cast<long long>(sec.bundlesPerSecond + 0.5)) + " bundles/s, received " +
           std::to_string(stats.received()) + ", forwarded " + std::to_string(counts.forwarded) + ", malformed " +
           std::to_string(stats.malformed()) + ", refused " + std::to_string(refused) + ", dropped " +
           std::to_string(dropped);
}

}  // namespace tap
