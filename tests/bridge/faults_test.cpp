// Faults around the real trackosc: no listener, a listener that restarts, a
// stopped process, a loaded machine, a long run. The loop must keep going
// and stay on its 4 ms grid through all of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "udp_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kPeriodNs = 4000000;

// Kernel receive times of every datagram of 1056 bytes heard in `span`.
std::vector<std::int64_t> listen(UdpReceiver& receiver, std::chrono::milliseconds span) {
    std::vector<std::int64_t> stamps;
    std::vector<std::uint8_t> d;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        std::int64_t ns = 0;
        if (!receiver.receive(d, 20, &ns)) continue;
        if (d.size() == 1056) stamps.push_back(ns);
    }
    return stamps;
}

// How many cycles of the 4 ms grid have no datagram between the first and
// the last one heard (negative: more datagrams than the grid has cycles).
//
// Datagram i of an unbroken stream belongs to the i-th cycle after the
// first one's, and leaves at that cycle's due time plus a lag that is never
// negative, so stamp[i] - i * 4 ms is the grid's origin plus that lag. The
// smallest of these over the first quarter and over the last quarter both
// come from a cycle that was on time, unless the bridge was late through a
// whole quarter; their difference, in periods, is the number of cycles
// skipped. Scheduler hiccups, catch-up bursts and a receiver that reads late
// all leave it at 0; one skipped cycle makes it 1, a bridge that does not
// catch up after a stall makes it the length of the stall. The receive
// stamps are CLOCK_REALTIME, which NTP may slew by up to 500 ppm: 2 ms,
// half a period, after 4 s.
long missingCycles(const std::vector<std::int64_t>& stamps) {
    const std::size_t quarter = stamps.size() / 4 > 0 ? stamps.size() / 4 : 1;
    std::int64_t firstFloor = INT64_MAX, lastFloor = INT64_MAX;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const std::int64_t origin = stamps[i] - static_cast<std::int64_t>(i) * kPeriodNs;
        if (i < quarter) firstFloor = std::min(firstFloor, origin);
        if (i >= stamps.size() - quarter) lastFloor = std::min(lastFloor, origin);
    }
    return std::lround(static_cast<double>(lastFloor - firstFloor) / kPeriodNs);
}

// The system's CLOCK_REALTIME, as the kernel stamps received datagrams.
std::int64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Nanoseconds from `sinceNs` to the kernel's receipt of the next datagram,
// or -1 when none comes within a second. Measured by the kernel, so a
// receiver that wakes late does not count.
std::int64_t nsToNextDatagram(UdpReceiver& receiver, std::int64_t sinceNs) {
    std::vector<std::uint8_t> d;
    std::int64_t stamp = 0;
    if (!receiver.receive(d, 1000, &stamp)) return -1;
    return stamp - sinceNs;
}

// A field of /proc/<pid>/status, in KiB.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UdpReceiver probe(7022);
        if (probe.bufferBytes() < (4 << 20))
            GTEST_SKIP() << "needs a 4 MiB receive buffer (root, or net.core.rmem_max raised) to hold bursts";
    }
};

// Bounds that hold on a busy machine:
// - the first datagram within 100 ms of a listener's start, by the kernel's
//   clock: tolerates the bridge being kept off the processor for 100 ms;
//   catches a bridge that stopped, or waits to reopen its link;
// - 250 +- 25 datagrams in a second of the receiver's: tolerates 100 ms of
//   hiccups at the window's edges; catches a loop that slows down or stops.
constexpr std::int64_t kFirstDatagramNs = 100000000;

TEST_F(FaultsTest, ListenerStartedLaterReceivesAtOnceAtTheFullRate) {
    BridgeProcess bridge({TRACKOSC_EXE});
    std::this_thread::sleep_for(1s);  // sending into nothing all along
    ASSERT_TRUE(bridge.running());
    UdpReceiver receiver(7022);
    const std::int64_t wait = nsToNextDatagram(receiver, realtimeNs());
    ASSERT_GE(wait, 0) << "no datagram within a second";
    EXPECT_LT(wait, kFirstDatagramNs) << "the first datagram should come within a few cycles";
    const auto stamps = listen(receiver, 1000ms);
    ASSERT_GT(stamps.size(), 2u);
    EXPECT_EQ(missingCycles(stamps), 0);
    EXPECT_NEAR(static_cast<double>(stamps.size()), 250.0, 25.0);
    EXPECT_EQ(bridge.outputBytes(), 0);
}

TEST_F(FaultsTest, ListenerThatRestartsReceivesAgain) {
    BridgeProcess bridge({TRACKOSC_EXE});
    {
        UdpReceiver first(7022);
        ASSERT_GT(listen(first, 500ms).size(), 100u);
    }
    // Nobody listens: the connected socket collects "port unreachable"
    // errors, which must not stop the loop.
    std::this_thread::sleep_for(500ms);
    UdpReceiver second(7022);
    const std::int64_t wait = nsToNextDatagram(second, realtimeNs());
    ASSERT_GE(wait, 0) << "no datagram after the listener came back";
    EXPECT_LT(wait, kFirstDatagramNs);
    const auto stamps = listen(second, 1000ms);
    EXPECT_NEAR(static_cast<double>(stamps.size()), 250.0, 25.0);
    EXPECT_EQ(missingCycles(stamps), 0);
    EXPECT_TRUE(bridge.running());
}

TEST_F(FaultsTest, OneSecondStopIsMadeUpBackToBackWithoutSkipping) {
    UdpReceiver receiver(7022);
    BridgeProcess bridge({TRACKOSC_EXE});
    std::vector<std::int64_t> stamps = listen(receiver, 1000ms);
    ASSERT_GT(stamps.size(), 200u);
    bridge.signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    bridge.signal(SIGCONT);
    const auto after = listen(receiver, 1000ms);
    stamps.insert(stamps.end(), after.begin(), after.end());

    // Datagrams less than 1 ms apart: on the grid there are none, so these
    // are the catch-up. Counted over all of them rather than as one run, so
    // a burst that the scheduler splits in two still counts whole; a loop
    // that does not catch up has none.
    std::size_t backToBack = 0;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] - stamps[i - 1] < 1000000) ++backToBack;
    EXPECT_GE(backToBack, 240u) << "the missed second (250 cycles) must follow back to back";
    // Every cycle of the grid since the first datagram was sent: none skipped.
    EXPECT_EQ(missingCycles(stamps), 0)
        << stamps.size() << " datagrams over " << (stamps.back() - stamps.front()) / 1e9 << " s";
}

TEST_F(FaultsTest, LoadedMachineStaysOnTheGrid) {
    UdpReceiver receiver(7022);
    BridgeProcess bridge({TRACKOSC_EXE});
    // A busy process on the other core (this machine has two).
    const pid_t busy = ::fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    const auto stamps = listen(receiver, 3000ms);
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ASSERT_GT(stamps.size(), 2u);
    EXPECT_EQ(missingCycles(stamps), 0);
    // Tolerates 160 ms of hiccups at the edges of the 3 s window.
    EXPECT_NEAR(static_cast<double>(stamps.size()), 750.0, 40.0);
}

TEST_F(FaultsTest, ThirtySecondsWithFlatMemoryAndOnTheGrid) {
    UdpReceiver receiver(7022);
    BridgeProcess bridge({TRACKOSC_EXE});
    std::vector<std::int64_t> stamps = listen(receiver, 1000ms);
    // The process's own memory (heap, stack, data). Pages of shared code can
    // still come in later, 64 KiB at a time, the first time a path runs;
    // they are shown but are not growth.
    const long anonAfterOneSecond = statusKiB(bridge.pid(), "RssAnon");
    const long rssAfterOneSecond = statusKiB(bridge.pid(), "VmRSS");
    ASSERT_GT(anonAfterOneSecond, 0);
    long highestAnon = anonAfterOneSecond, highestRss = rssAfterOneSecond;
    for (int second = 1; second < 30; ++second) {
        const auto more = listen(receiver, 1000ms);
        stamps.insert(stamps.end(), more.begin(), more.end());
        highestAnon = std::max(highestAnon, statusKiB(bridge.pid(), "RssAnon"));
        highestRss = std::max(highestRss, statusKiB(bridge.pid(), "VmRSS"));
    }
    EXPECT_LT(highestAnon - anonAfterOneSecond, 64)
        << "anonymous resident KiB after 1 s: " << anonAfterOneSecond << ", highest later: " << highestAnon
        << " (all resident: " << rssAfterOneSecond << " then up to " << highestRss << ")";
    // Over 30 s the realtime stamps may slew by up to 15 ms: one cycle
    // either way is the clock, two are the bridge.
    EXPECT_NEAR(static_cast<double>(missingCycles(stamps)), 0.0, 1.0);
    // 30 windows of the receiver's, each ending up to a period late.
    EXPECT_NEAR(static_cast<double>(stamps.size()), 7500.0, 40.0);
    EXPECT_EQ(bridge.outputBytes(), 0);
}

}  // namespace
