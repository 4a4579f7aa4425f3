// How long the tap held each datagram: from its receipt (the kernel's
// stamp) to the moment its send to a destination returned, and how much of
// that the machine kept the forwarding thread ready but not running (its
// run queue). A long hold with the run queue's share as long is the
// machine starving the tap; a long hold without it is the tap waiting for
// something, which it must never do. The run queue is read once a second
// and after each long hold, never per datagram: a hold shorter than
// kLongHoldNs counts whole as the tap's own, and a long one's share is the
// growth since the last reading before its receipt (an upper bound, as
// tight as the long holds are frequent).
//
// Fixed buckets and plain counts: filled on the forwarding thread without
// allocating, copied whole to the web side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tap {

// Four buckets to each doubling from 1 us: a quantile is read to within 19 %.
// The last holds everything past 2^20 us (about a second).
class HoldHistogram {
public:
    static constexpr int kPerDoubling = 4;
    static constexpr int kBuckets = 20 * kPerDoubling + 2;
    static constexpr std::int64_t kFirstNs = 1000;

    void add(std::int64_t ns);
    std::uint64_t count() const { return count_; }
    std::int64_t maxNs() const { return maxNs_; }
    // The upper end of the bucket that holds quantile `q` (0..1); -1 when it
    // lies past the last bound.
    std::int64_t quantileNs(double q) const;
    // The largest time the buckets tell apart.
    static std::int64_t rangeNs();

private:
    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::int64_t maxNs_ = 0;
};

// A hold that is worth the system calls telling its causes apart.
constexpr std::int64_t kLongHoldNs = 500000;

struct HoldFigures {
    HoldHistogram hold;     // receipt to the return of its last uncapped send, each datagram
    HoldHistogram ownHold;  // the same less the run queue's share of it
    bool waitsMeasured = false;
    std::int64_t runQueueNs = 0;           // the forwarding thread's, since it began
    std::uint64_t involuntarySwitches = 0;
    std::uint64_t sleptOutsideWait = 0;    // sleeps outside its receive wait: a lock, a blocking call
    const char* scheduling = "";           // the forwarding thread's, in words (realtime.hpp)
};

// One datagram's, as the forwarding thread hands it to the web side, with
// the thread's figures so far.
struct DatagramHold {
    std::int64_t holdNs = -1;     // until its last uncapped send returned; -1: none had it at once
    std::int64_t ownHoldNs = -1;  // the same less the run queue's share
    bool waitsMeasured = false;
    std::int64_t runQueueNs = 0;
    std::uint64_t involuntarySwitches = 0;
    std::uint64_t sleptOutsideWait = 0;
    const char* scheduling = "";  // lives as long as the tap
};

// The forwarding thread's run-queue time at each reading: what the machine
// kept it waiting after a datagram's receipt is the growth since the last
// reading before the receipt, an upper bound (it may begin before) that
// never takes in a sleep of the tap's own.
class RunQueueTrail {
public:
    static constexpr std::size_t kNotes = 256;
    void note(std::int64_t atNs, std::int64_t runQueueNs);
    // The run-queue time at the last note at or before `atNs`; the oldest
    // kept when every note is later (0 before the first).
    std::int64_t before(std::int64_t atNs) const;

private:
    struct Note {
        std::int64_t atNs, runQueueNs;
    };
    std::array<Note, kNotes> notes_{};
    std::size_t next_ = 0, count_ = 0;
};

// Adds one datagram's to what is known so far.
void addHold(HoldFigures& f, const DatagramHold& d);

// "p50 0.04 ms, p99 0.3 ms, max 2.1 ms"; a quantile past the range as "> 1049 ms".
std::string holdQuantilesText(const HoldHistogram& h);

// The closing line's part: the hold, its own share, and the machine's.
std::string holdText(const HoldFigures& f, const char* waitsMissing);

}  // namespace tap
