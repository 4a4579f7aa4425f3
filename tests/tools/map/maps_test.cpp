// The map loader's thread with real files, saved as editors save them, and
// real UDP destinations on loopback (in a network namespace of the test's
// own): what a save that cannot be applied leaves running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "map/maps.hpp"

namespace {

constexpr std::int64_t kMs = 1000000;

// Saved the way editors do: a new file renamed over the old one.
void save(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

// A saved map whose destination the loader refuses (the tap's own port)
// leaves the running map in place; the next good save replaces it.
TEST(Maps, AReloadWhoseDestinationIsRefusedKeepsTheRunningMap) {
    // A name of this run's own: another build's run may be beside it.
    const std::string path = ::testing::TempDir() + "trackosc_maps_test_" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".toml";
    auto mapTo = [](const char* to) {
        return std::string("[[output]]\nto = \"") + to +
               "\"\n[[output.message]]\naddress = \"/v\"\nfrom = \"left.position.x\"\n";
    };
    save(path, mapTo("127.0.0.1:9000"));
    std::mutex saidMutex;
    std::vector<std::string> said;
    auto saw = [&](const char* part) {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard<std::mutex> lock(saidMutex);
                for (const std::string& l : said)
                    if (l.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    map::Maps::Settings settings;
    settings.files = {path};
    settings.loopsBack = [](const oscpkt::Endpoint& e) { return e.port == 7022; };
    settings.checkEveryNs = 5 * kMs;
    map::Maps maps(settings);
    std::string error;
    ASSERT_TRUE(maps.load(error)) << error;
    auto runningTo = [&] {
        maps.onBundle(tap::Sample{}, 0);  // where the forwarding thread takes a new map
        return maps.current(0)->outputs().at(0).to.at(0)->text;
    };
    EXPECT_EQ(runningTo(), "127.0.0.1:9000");
    maps.start([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(saidMutex);
        said.push_back(line);
    });

    save(path, mapTo("127.0.0.1:7022"));
    ASSERT_TRUE(saw("that is where this tap listens"));
    EXPECT_EQ(runningTo(), "127.0.0.1:9000") << "a refused destination replaced the running map";

    save(path, mapTo("127.0.0.1:9001"));
    ASSERT_TRUE(saw("applied"));
    EXPECT_EQ(runningTo(), "127.0.0.1:9001");
    maps.stop();
    std::remove(path.c_str());
}

}  // namespace
