// A map's MIDI rules as the forwarding thread runs them: no allocation per
// bundle, and a reload that switches off the notes of the rules it removes
// while an unchanged rule's note sounds on. Through a scripted port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>

#include "map/actions.hpp"
#include "map/map_file.hpp"
#include "midi/output.hpp"
#include "scripted_port.hpp"
#include "stream/contract.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// GCC sees the replaced new's malloc meet the replaced delete's free once
// both are inlined, and takes the pair for a mismatch; they are one pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::vector<int>>;

// The left trigger and joystick at `v`, every button up.
tap::Sample sample(int v) {
    tap::Sample s{};
    for (std::size_t k = 0; k < trackosc::kValues; ++k) s.isInt[k] = trackosc::tagOf(k) == trackosc::Tag::int32;
    s.bits[trackosc::row::trigger] = static_cast<std::uint32_t>(v);
    s.bits[trackosc::row::joystick] = static_cast<std::uint32_t>(v);
    return s;
}

std::unique_ptr<map::Mapping> read(const std::string& text) {
    std::string error;
    auto m = map::readMap(text, "m.toml", error);
    EXPECT_NE(m, nullptr) << error;
    return m;
}

void attach(map::Mapping& m, const std::shared_ptr<midi::PortWriter>& output) {
    for (map::MidiOutput& o : m.midi()) {
        o.output = output;
        o.sink = std::make_unique<midi::PortWriterSink>(*output);
    }
}

std::shared_ptr<midi::PortWriter> scripted(const std::shared_ptr<PortScript>& script) {
    return std::make_shared<midi::PortWriter>(
        midi::PortSettings{}, [script](std::string&) { return std::make_unique<ScriptedPort>(script); },
        [](const std::string&) {});
}

// Pressed from the first bundle: the trigger is never below 0.
std::string always(int note) {
    return "[[midi.message]]\nnote = " + std::to_string(note) + "\nfrom = \"left.trigger\"\nthreshold = 0\n";
}

TEST(MidiMapRun, NoAllocationPerBundle) {
    auto script = std::make_shared<PortScript>();
    auto output = scripted(script);  // not started: the queue fills, and then refuses
    auto m = read("[[midi]]\n[[midi.message]]\ncc14 = 1\nfrom = \"left.trigger\"\nscale = [0, 255, 0, 16383]\n"
                  "rate = 10000\n[[midi.message]]\npitch_bend = true\nfrom = \"left.joystick.x\"\n"
                  "smooth = true\n" + always(36) +
                  "velocity = { from = \"left.trigger\", scale = [0, 255, 1, 127] }\n");
    attach(*m, output);
    m->onBundle(sample(0), 0);
    g_allocations = 0;
    g_counting = true;
    for (int n = 1; n <= 2000; ++n) m->onBundle(sample(n % 256), n * 4000000LL);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GT(output->counts().dropped, 0u);  // the full queue was met too
}

// With the performer's controls too: recentered sources, bounds, a
// parameter, and actions posted between the bundles.
TEST(MidiMapRun, NoAllocationPerBundleWithActionsAndRecenters) {
    auto script = std::make_shared<PortScript>();
    auto output = scripted(script);
    auto m = read("[recenter]\nleft = \"left.button.start\"\nhold = 0.1\n"
                  "[[output]]\nto = \"9000\"\n[[output.message]]\naddress = \"/h\"\nfrom = \"left.heading\"\n"
                  "send = \"change\"\n[[output.message]]\naddress = \"/z\"\nfrom = \"right.offset.z\"\n"
                  "scale = [0, 1, 0, 1]\nbounds = \"drop\"\n"
                  "[[midi]]\n[[midi.message]]\nname = \"brightness\"\ncc = 74\nfrom = \"left.trigger\"\n"
                  "scale = [0, 127, 0, 127]\nbounds = \"fold\"\n[[midi.message]]\nnrpn = 300\n"
                  "from = \"left.joystick.x\"\nscale = [0, 255, 0, 16383]\nrate = 10000\n");
    attach(*m, output);
    map::Actions actions;
    map::Mapping* maps[] = {m.get()};
    map::runBundle(actions, maps, 1, sample(0), 0);
    map::Action solo, mute, learn;
    ASSERT_TRUE(map::Action::solo("m.toml", "brightness", solo));
    ASSERT_TRUE(map::Action::mute("m.toml", "/h", true, mute));
    ASSERT_TRUE(map::Action::learn("m.toml", "/z", learn));
    const map::Action each[] = {solo, map::Action::endSolo(), map::Action::resend(), mute,
                                map::Action::recenter(map::kBothHands), learn, map::Action::endLearn()};
    map::Learned learnt;
    g_allocations = 0;
    g_counting = true;
    for (int n = 1; n <= 2000; ++n) {
        if (n % 10 == 0) actions.post(each[(n / 10) % 7]);
        while (actions.takeLearned(learnt)) {
        }  // as the loader does, off this thread
        tap::Sample s = sample(n % 256);
        s.bits[trackosc::row::buttons + 4] = (n / 50) % 2;  // the start button, held 0.2 s at a time
        map::runBundle(actions, maps, 1, s, n * 4000000LL);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(actions.counts().taken, 200u);
    EXPECT_GT(actions.recenterSerial(), 40u);  // the posted ones and the holds
}

TEST(MidiMapRun, AReloadSwitchesOffTheNotesOfRemovedRulesOnly) {
    auto script = std::make_shared<PortScript>();
    auto output = scripted(script);
    auto before = read("[[midi]]\n" + always(36) + always(37));
    auto after = read("[[midi]]\n" + always(37));
    attach(*before, output);
    attach(*after, output);
    before->onBundle(sample(10), 0);
    after->matchWith(*before);  // as the loader does
    after->carryFrom(*before);
    after->onBundle(sample(20), 4000000);
    output->start();
    output->stop();
    EXPECT_EQ(script->taken(), (Bytes{{0x90, 36, 100}, {0x90, 37, 100}, {0x80, 36, 0},  // the reload
                                      {0x80, 37, 0}, {0xB0, 123, 0}}));                // the end
}

TEST(MidiMapRun, AReloadOfNewNumbersKeepsTheFilterAndTheValueSent) {
    auto script = std::make_shared<PortScript>();
    auto output = scripted(script);  // not started: its queue holds the run's messages
    const std::string head = "[[midi]]\n[[midi.message]]\npitch_bend = true\nfrom = \"left.position.x\"\n"
                             "scale = [-600, 600, 0, 16383]\n";
    auto before = read(head + "smooth = { min_cutoff = 1.0, beta = 0.00004 }\nrate = 1000\n");
    auto after = read(head + "smooth = { min_cutoff = 1.0, beta = 0.00007 }\nrate = 500\n");
    attach(*before, output);
    attach(*after, output);
    // Near the top of a slow swing, with ±2 mm of jitter, the same every run.
    std::uint32_t seed = 12345;
    std::vector<int> sent;
    const int reload = 125;
    for (int i = 0; i < 250; ++i) {
        if (i == reload) {
            after->matchWith(*before);  // as the loader does
            after->carryFrom(*before);
        }
        seed = seed * 1664525u + 1013904223u;
        const double x = 100.0 * std::sin(3.14159265358979 * i * 0.004) +
                         (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 4.0;
        tap::Sample s = sample(0);
        const float f = static_cast<float>(x);
        std::memcpy(&s.bits[trackosc::row::position], &f, 4);
        map::Mapping& m = i < reload ? *before : *after;
        m.onBundle(s, i * 4000000LL);
        sent.push_back(m.midi()[0].rules[0].encoder->value());
    }
    int around = 0;
    for (int i = reload - 10; i <= reload + 10; ++i)
        if (i != reload) around = std::max(around, std::abs(sent[i] - sent[i - 1]));
    EXPECT_LE(std::abs(sent[reload] - sent[reload - 1]), around)
        << "before " << sent[reload - 1] << ", at the reload " << sent[reload];
}

}  // namespace
