// The map loader's thread with real files, saved as editors save them, and
// real UDP destinations on loopback (in a network namespace of the test's
// own): what a save that cannot be applied leaves running. And the desk's
// replace of a file against an editor's save at each moment of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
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

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An editor's save at each moment of the desk's replace: before its last
// look, between that look and the exchange (the race the exchange undoes),
// a file deleted there; and none. The editor's bytes are what stays, and
// nothing of the desk's is left beside the file.
TEST(ReplaceUnlessChanged, AnEditorsSaveIsNeverLost) {
    using Outcome = map::Replaced::Outcome;
    enum class Between { nothing, save, remove };
    const std::string read = "beta = 0.007\n", desk = "beta = 0.02\n", editor = "beta = 0.007  # tuned by hand\n";
    const struct {
        const char* what;
        bool savedBefore;  // an editor's save before the call
        Between between;  // the last look and the exchange
        Outcome outcome;
        const char* after;  // the file's bytes; null: no file
    } cases[] = {
        {"no editor", false, Between::nothing, Outcome::written, "beta = 0.02\n"},
        {"saved before the last look", true, Between::nothing, Outcome::changed, "beta = 0.007  # tuned by hand\n"},
        {"saved between the last look and the exchange", false, Between::save, Outcome::undone,
         "beta = 0.007  # tuned by hand\n"},
        {"deleted between the last look and the exchange", false, Between::remove, Outcome::missing, nullptr},
    };
    for (const auto& c : cases) {
        const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
            ("trackosc_replace_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(folder);
        const std::string path = (folder / "hands.toml").string();
        save(path, read);
        if (c.savedBefore) save(path, editor);
        const map::Replaced r = map::replaceUnlessChanged(path, read, desk, [&] {
            if (c.between == Between::save) save(path, editor);
            if (c.between == Between::remove) std::filesystem::remove(path);
        });
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.error;
        if (c.after != nullptr) {
            EXPECT_EQ(contentOf(path), c.after) << c.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        }
        if (c.outcome == Outcome::changed || c.outcome == Outcome::undone) {
            EXPECT_EQ(r.onDisk, editor) << c.what;
        }
        std::vector<std::string> beside;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename() != "hands.toml") beside.push_back(e.path().filename().string());
        EXPECT_TRUE(beside.empty()) << c.what << ": " << (beside.empty() ? "" : beside.front());
        std::filesystem::remove_all(folder);
    }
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
