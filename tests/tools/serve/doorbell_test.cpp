// The forwarding thread's wake-up of the web thread: no ring may be lost,
// not one that comes while the web thread is answering the one before, nor
// one that comes before the web thread runs, nor one during a rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "serve/doorbell.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Doorbell, TheLastOfManyRingsIsAnswered) {
    boost::asio::io_context ioc{1};
    std::atomic<std::uint64_t> written{0}, seen{0};
    std::atomic<int> answers{0};
    serve::Doorbell bell(ioc, [&] {
        seen.store(written.load(std::memory_order_relaxed), std::memory_order_relaxed);
        answers.fetch_add(1, std::memory_order_relaxed);
        // An answer that takes a while, so that rings come during it.
        std::this_thread::sleep_for(20us);
    });
    std::string error;
    ASSERT_TRUE(bell.open(error)) << error;
    auto work = boost::asio::make_work_guard(ioc);
    std::thread web([&] { ioc.run(); });

    constexpr std::uint64_t kRings = 200000;
    for (std::uint64_t i = 1; i <= kRings; ++i) {
        written.store(i, std::memory_order_relaxed);
        bell.ring();
    }
    // Milliseconds when it works; the bound only ends a lost wake-up.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen.load() != kRings && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seen.load(), kRings) << "the last ring was not answered";
    // Rings that find one pending ride along with it.
    EXPECT_LT(answers.load(), static_cast<int>(kRings));

    boost::asio::post(ioc, [&] { bell.close(); });
    work.reset();
    web.join();
}

// The forwarding thread's ring during the answer, made certain: the answer
// rings itself, after it has begun and before it ends, which is where a
// flag taken back too late swallows the ring. The second answer closes the
// bell, so the io_context runs out of work at once; the bound only ends a
// lost ring.
TEST(Doorbell, ARingDuringTheAnswerIsAnswered) {
    boost::asio::io_context ioc{1};
    int answers = 0;
    serve::Doorbell bell(ioc, [&] {
        if (++answers == 1)
            bell.ring();
        else
            bell.close();
    });
    std::string error;
    ASSERT_TRUE(bell.open(error)) << error;
    bell.ring();
    ioc.run_for(2s);
    EXPECT_EQ(answers, 2) << "the ring during the answer was lost";
}

TEST(Doorbell, ARingBeforeTheWebThreadRunsIsKept) {
    boost::asio::io_context ioc{1};
    int answers = 0;
    serve::Doorbell bell(ioc, [&] {
        ++answers;
        bell.close();
    });
    std::string error;
    ASSERT_TRUE(bell.open(error)) << error;
    bell.ring();
    bell.ring();
    ioc.run_for(2s);
    EXPECT_EQ(answers, 1);
}

// With a rest, rings during it wait for its end and are answered there,
// together; none is lost, and no answer comes sooner than a rest after
// the one before.
TEST(Doorbell, RingsDuringARestAreAnsweredTogetherAtItsEnd) {
    boost::asio::io_context ioc{1};
    constexpr auto kRest = 20ms;
    std::atomic<std::uint64_t> written{0}, seen{0};
    std::vector<std::chrono::steady_clock::time_point> answered;
    serve::Doorbell bell(
        ioc,
        [&] {
            answered.push_back(std::chrono::steady_clock::now());
            seen.store(written.load());
        },
        kRest);
    std::string error;
    ASSERT_TRUE(bell.open(error)) << error;
    auto work = boost::asio::make_work_guard(ioc);
    std::thread web([&] { ioc.run(); });

    // A ring every millisecond for 200 ms: about 10 rests' worth.
    for (std::uint64_t i = 1; i <= 200; ++i) {
        written.store(i);
        bell.ring();
        std::this_thread::sleep_for(1ms);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen.load() != 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    boost::asio::post(ioc, [&] { bell.close(); });
    work.reset();
    web.join();

    EXPECT_EQ(seen.load(), 200u) << "the last ring was not answered";
    ASSERT_GE(answered.size(), 2u);
    for (std::size_t i = 1; i < answered.size(); ++i)
        EXPECT_GE(answered[i] - answered[i - 1], kRest) << "answer " << i << " came within the rest";
}

}  // namespace
