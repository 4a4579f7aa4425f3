/*
 * Keeps running totals of the stream and a short history of arrivals from which rates are worked
 * out on demand. add does the counting as each datagram comes in, and relies on receive times that
 * do not go backwards. lastSecond changes nothing: it walks the kept arrivals and senders against
 * the time it is given.
 */
#include "feature/stream_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tap {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kKeepNs = 3 * kSecondNs;
constexpr std::int64_t kGapNs = 8000000;
constexpr std::int64_t kBurstNs = 1000000;  // closer than this: a catch-up burst

using trackosc::kPeriodNs;

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    // Nearest rank, counted from 1 and then made an index: 249 values at 0.99 give ceil(246.51) =
    // 247, so index 246. `p` must be above 0, or the subtraction wraps. The values are left
    // reordered, which does not disturb a second call.
    const std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace

std::string ipv4Text(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

void StreamStats::add(std::int64_t ns, std::uint32_t address, std::uint16_t port, bool isBundle, const Sample* sample) {
    ++received_;
    if (!isBundle) ++malformed_;
    arrivals_.push_back({ns, isBundle});
    // Drop what is older than the window, in one go when half is stale.
    if (arrivals_.front().ns < ns - kKeepNs) {
        // Waiting for three seconds of history before cutting back to one makes the erase rare,
        // while lastSecond still finds its whole window. The arrival just pushed is never erased.
        const auto keep = std::find_if(arrivals_.begin(), arrivals_.end(),
                                       [&](const Arrival& a) { return a.ns >= ns - kSecondNs; });
        arrivals_.erase(arrivals_.begin(), keep);
    }
    bool known = false;
    for (Sender& s : senders_) {
        if (s.address == address && s.port == port) {
            s.lastNs = ns;
            known = true;
        }
    }
    if (!known) {
        // With 64 senders held, the one added first makes room.
        if (senders_.size() >= 64) senders_.erase(senders_.begin());
        senders_.push_back({address, port, ns});
    }
    if (!isBundle || sample == nullptr) return;
    ++bundles_;
    if (lastBundleNs_ != 0) {
        const std::int64_t gap = ns - lastBundleNs_;
        if (gap > kGapNs) ++gaps_;
        burst_ = gap < kBurstNs ? burst_ + 1 : 0;
        // `burst_` counts short gaps and the result counts bundles, hence the one more: three
        // bundles 0.2 ms apart make two gaps and a burst of 3.
        longestBurst_ = std::max(longestBurst_, burst_ + (burst_ > 0 ? 1 : 0));
    }
    lastBundleNs_ = ns;
    newest_ = *sample;
    haveSample_ = true;
    senderAddress_ = address;
    senderPort_ = port;
}

StreamStats::Second StreamStats::lastSecond(std::int64_t nowNs) const {
    Second s;
    std::vector<double> deviations;
    std::int64_t previous = 0;
    double bundles = 0;
    for (const Arrival& a : arrivals_) {
        if (a.ns < nowNs - kSecondNs || !a.bundle) continue;
        bundles += 1;
        // In microseconds: with a period of 4 ms, bundles 4.3 ms apart give 300. The first bundle
        // in the window has no predecessor and gives none.
        if (previous != 0) deviations.push_back(std::fabs(static_cast<double>(a.ns - previous - kPeriodNs)) / 1000.0);
        previous = a.ns;
    }
    s.bundlesPerSecond = bundles;
    s.messagesPerSecond = bundles * static_cast<double>(kValues);
    s.deviationP50Us = percentile(deviations, 0.50);
    s.deviationP99Us = percentile(deviations, 0.99);
    for (const Sender& sender : senders_)
        if (sender.lastNs >= nowNs - kSecondNs) ++s.senders;
    return s;
}

}  // namespace tap
