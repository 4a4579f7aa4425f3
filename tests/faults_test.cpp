// Faults around the real trackosc: no listener, a listener that restarts, a
// stopped process, a loaded machine, a long run. The loop must keep going
// and stay on its 4 ms grid through all of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// How many cycles the 4 ms grid has between the first and last datagram.
double gridCount(const std::vector<std::int64_t>& stamps) {
    return static_cast<double>(stamps.back() - stamps.front()) / kPeriodNs + 1.0;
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

TEST_F(FaultsTest, ListenerStartedLaterReceivesAtOnceAtTheFullRate) {
    BridgeProcess bridge({TRACKOSC_EXE});
    std::this_thread::sleep_for(1s);  // sending into nothing all along
    ASSERT_TRUE(bridge.running());
    UdpReceiver receiver(7022);
    std::vector<std::uint8_t> d;
    const auto bound = Clock::now();
    ASSERT_TRUE(receiver.receive(d, 1000));
    EXPECT_LT(Clock::now() - bound, 50ms) << "the first datagram should come within a few cycles";
    const auto stamps = listen(receiver, 1000ms);
    ASSERT_GT(stamps.size(), 2u);
    EXPECT_NEAR(static_cast<double>(stamps.size()), gridCount(stamps), 2.0);
    EXPECT_NEAR(static_cast<double>(stamps.size()), 250.0, 12.0);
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
    std::vector<std::uint8_t> d;
    const auto bound = Clock::now();
    ASSERT_TRUE(second.receive(d, 1000)) << "no datagram after the listener came back";
    EXPECT_LT(Clock::now() - bound, 50ms);
    const auto stamps = listen(second, 1000ms);
    EXPECT_NEAR(static_cast<double>(stamps.size()), 250.0, 12.0);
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

    // The longest run of datagrams that came less than 1 ms apart.
    std::size_t run = 1, longest = 1;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        run = stamps[i] - stamps[i - 1] < 1000000 ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 250u) << "the missed second must follow back to back";
    // Every cycle of the grid since the first datagram was sent: none skipped.
    EXPECT_NEAR(static_cast<double>(stamps.size()), gridCount(stamps), 3.0)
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
    EXPECT_NEAR(static_cast<double>(stamps.size()), gridCount(stamps), 5.0);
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
    EXPECT_NEAR(static_cast<double>(stamps.size()), gridCount(stamps), 3.0);
    EXPECT_NEAR(static_cast<double>(stamps.size()), 7500.0, 40.0);
    EXPECT_EQ(bridge.outputBytes(), 0);
}

}  // namespace
