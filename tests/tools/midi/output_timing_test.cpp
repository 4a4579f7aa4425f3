// The output's thread against the clock: an idle port sends at once, and a
// port that cannot open tries again a second apart, not as fast as it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/output.hpp"
#include "scripted_port.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each message reaches an output whose thread has just gone to sleep (a few
// milliseconds after it sent the last one), with no retry due for a second:
// only the bell wakes it. A bell rung only for a thread that is awake
// leaves each message to the thread's next look at the port, 50 ms after it
// fell asleep, some 45 ms late; woken, it sends within a scheduler's
// delay. The median of ten keeps a loaded machine's odd late wake-up (tens
// of milliseconds at twice the cores) from deciding, and the fault moves
// every one of them.
TEST(MidiOutputTiming, AMessageToAnIdlePortGoesAtOnce) {
    auto script = std::make_shared<PortScript>();
    midi::PortWriter output{midi::PortSettings{},
                            [script](std::string&) { return std::make_unique<ScriptedPort>(script); },
                            [](const std::string&) {}};  // the real second between retries
    output.start();
    ASSERT_TRUE(eventually([&] { return script->opens == 1; }));
    std::vector<double> late;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Clock::time_point pushed = Clock::now();
        ASSERT_TRUE(output.push(midi::controlChange(0, 1, i), 0));
        ASSERT_TRUE(eventually([&] { return script->taken().size() == static_cast<std::size_t>(i + 1); }));
        std::lock_guard<std::mutex> lock(script->mutex);
        late.push_back(ms(script->sentAt.back() - pushed));
    }
    output.stop();
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[4] + sorted[5]) / 2;
    std::string all;
    for (double v : late) all += std::to_string(v) + " ";
    RecordProperty("median_us", static_cast<int>(median * 1000));
    RecordProperty("largest_us", static_cast<int>(sorted.back() * 1000));
    EXPECT_LT(median, 20.0) << "ms from push to port: " << all;
}

// No port to be had (no JACK server): the output tries again once a second,
// the pause its constructor gives by default, and does not spend a core on
// retries. Three seconds hold the first try and two or three more; each
// pause is at least the second, less the wait's rounding.
TEST(MidiOutputTiming, APortThatCannotOpenIsTriedAgainEverySecond) {
    std::mutex mutex;
    std::vector<Clock::time_point> tries;
    midi::PortWriter output{midi::PortSettings{"trackosc", "jack", ""},
                            [&](std::string& why) -> std::unique_ptr<midi::Port> {
                                std::lock_guard<std::mutex> lock(mutex);
                                tries.push_back(Clock::now());
                                why = "no JACK server running";
                                return nullptr;
                            },
                            [](const std::string&) {}};
    output.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    output.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(tries.size(), 3u) << "a second's pause, not more";
    EXPECT_LE(tries.size(), 4u);
    for (std::size_t i = 1; i < tries.size(); ++i)
        if (ms(tries[i] - tries[i - 1]) < 990.0) {
            ADD_FAILURE() << "pause " << i << " of " << tries.size() - 1 << ": " << ms(tries[i] - tries[i - 1]) << " ms";
            break;
        }
}

}  // namespace
