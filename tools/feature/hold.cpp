/*
 * Sorts hold times into buckets that grow by a constant factor, reads quantiles back as bucket
 * ends and puts them into words. addHold feeds two histograms per datagram, the whole hold and the
 * tap's own part, and replaces the thread's running figures with the newest. RunQueueTrail is a
 * ring of readings searched from the newest back. Nothing here locks, so an object must not be
 * changed by one thread while another uses it.
 */
#include "feature/hold.hpp"

#include <cmath>
#include <cstdio>

namespace tap {
namespace {

// Bucket 0 ends at 1000 ns, bucket 4 at 2000 and bucket 8 at 4000.
std::int64_t upperNs(int bucket) {
    return static_cast<std::int64_t>(
        std::llround(static_cast<double>(HoldHistogram::kFirstNs) *
                     std::exp2(static_cast<double>(bucket) / HoldHistogram::kPerDoubling)));
}

std::string ms(std::int64_t ns) {
    char text[32];
    const double v = static_cast<double>(ns) / 1e6;
    std::snprintf(text, sizeof text, v < 1 ? "%.3f ms" : v < 100 ? "%.1f ms" : "%.0f ms", v);
    return text;
}

}  // namespace

void HoldHistogram::add(std::int64_t ns) {
    if (ns < 0) ns = 0;
    int b = 0;
    if (ns > kFirstNs) {
        // For 3000 ns, log2(3) * 4 is 6.34, rounded up to bucket 7, which ends at about 3364 ns;
        // bucket 6 ends at about 2828.
        b = static_cast<int>(std::ceil(std::log2(static_cast<double>(ns) / kFirstNs) * kPerDoubling));
        // Rounding at a bound may leave it one bucket short of its end.
        while (b < kBuckets - 1 && upperNs(b) < ns) ++b;
        if (b > kBuckets - 1) b = kBuckets - 1;
    }
    ++buckets_[static_cast<std::size_t>(b)];
    ++count_;
    if (ns > maxNs_) maxNs_ = ns;
}

// The last bucket has no end of its own, so the range is the end of the one before it: 1000 ns *
// 2^20, about 1049 ms.
std::int64_t HoldHistogram::rangeNs() { return upperNs(kBuckets - 2); }

std::int64_t HoldHistogram::quantileNs(double q) const {
    if (count_ == 0) return 0;
    const double want = q * static_cast<double>(count_);
    std::uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        seen += buckets_[static_cast<std::size_t>(b)];
        // With 100 holds and q = 0.99 this is the bucket where the running sum reaches 99. Asking
        // for seen > 0 keeps q = 0 from answering with an empty first bucket.
        if (static_cast<double>(seen) >= want && seen > 0) {
            if (b == kBuckets - 1) return -1;
            // Never above what was seen.
            return upperNs(b) < maxNs_ ? upperNs(b) : maxNs_;
        }
    }
    return maxNs_;
}

void RunQueueTrail::note(std::int64_t atNs, std::int64_t runQueueNs) {
    notes_[next_] = {atNs, runQueueNs};
    next_ = (next_ + 1) % kNotes;
    if (count_ < kNotes) ++count_;
}

std::int64_t RunQueueTrail::before(std::int64_t atNs) const {
    std::int64_t found = 0;
    for (std::size_t i = 1; i <= count_; ++i) {
        // Adding kNotes keeps the index from going below zero: with next_ at 2, the third step
        // back is slot 255.
        const Note& n = notes_[(next_ + kNotes - i) % kNotes];
        // Set before the test, so that the oldest note is the answer when all are later. With
        // notes at 100, 200 and 300, a time of 250 finds the one at 200, and 50 finds the one at
        // 100.
        found = n.runQueueNs;
        if (n.atNs <= atNs) break;
    }
    return found;
}

void addHold(HoldFigures& f, const DatagramHold& d) {
    // A datagram that no destination had at once carries -1 and stays out of both histograms, but
    // its thread figures are still taken over below.
    if (d.holdNs >= 0) {
        f.hold.add(d.holdNs);
        f.ownHold.add(d.ownHoldNs);
    }
    f.waitsMeasured = d.waitsMeasured;
    f.runQueueNs = d.runQueueNs;
    f.involuntarySwitches = d.involuntarySwitches;
    f.sleptOutsideWait = d.sleptOutsideWait;
    f.scheduling = d.scheduling;
}

std::string holdQuantilesText(const HoldHistogram& h) {
    auto quantile = [&h](double q) {
        const std::int64_t ns = h.quantileNs(q);
        return ns < 0 ? "> " + ms(HoldHistogram::rangeNs()) : ms(ns);
    };
    return "p50 " + quantile(0.5) + ", p99 " + quantile(0.99) + ", max " + ms(h.maxNs());
}

std::string holdText(const HoldFigures& f, const char* waitsMissing) {
    if (f.hold.count() == 0) return "held nothing (no datagram sent at once)";
    std::string text = "held " + holdQuantilesText(f.hold) + " from receipt to sent (" +
                       std::to_string(f.hold.count()) + " datagrams); ";
    if (!f.waitsMeasured) return text + "the machine's share " + waitsMissing;
    return text + "less the run queue's share " + holdQuantilesText(f.ownHold) + "; the machine kept it waiting " +
           ms(f.runQueueNs) + " on the run queue, " + std::to_string(f.involuntarySwitches) +
           " times put aside; it slept " + std::to_string(f.sleptOutsideWait) + " times outside its receive wait";
}

}  // namespace tap
