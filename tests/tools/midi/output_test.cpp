// The output's thread, queue and note bookkeeping through a scripted port:
// no note left sounding after a stop, or after the port is lost and back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "midi/output.hpp"
#include "scripted_port.hpp"

namespace {

using Bytes = std::vector<std::vector<int>>;
constexpr std::int64_t kRetryNs = 10000000;  // 10 ms instead of a second

struct Fixture {
    std::shared_ptr<PortScript> script = std::make_shared<PortScript>();
    std::vector<std::string> said;
    std::mutex saidMutex;
    midi::PortWriter output{midi::PortSettings{},
                        [s = script](std::string&) { return std::make_unique<ScriptedPort>(s); },
                        [this](const std::string& line) {
                            std::lock_guard<std::mutex> lock(saidMutex);
                            said.push_back(line);
                        },
                        kRetryNs};
    std::size_t saidCount() {
        std::lock_guard<std::mutex> lock(saidMutex);
        return said.size();
    }
};

// Waits, up to seconds, for what the output's thread does in milliseconds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(MidiOutput, StopSwitchesOffEverySoundingNoteThenAllNotesOffOnEachChannelUsed) {
    Fixture f;
    f.output.start();
    f.output.push(midi::noteOn(9, 36, 100), 0);
    f.output.push(midi::noteOn(0, 60, 80), 0);
    f.output.push(midi::controlChange(2, 1, 5), 0);
    f.output.push(midi::noteOff(0, 60), 0);
    f.output.stop();
    EXPECT_EQ(f.script->taken(), (Bytes{{0x99, 36, 100}, {0x90, 60, 80}, {0xB2, 1, 5}, {0x80, 60, 0},
                                        {0x89, 36, 0},  // still sounding
                                        {0xB0, 123, 0}, {0xB2, 123, 0}, {0xB9, 123, 0}}));
    EXPECT_EQ(f.output.counts().sent, 8u);
    EXPECT_EQ(f.output.counts().dropped, 0u);
}

TEST(MidiOutput, APortLostAndBackSwitchesOffWhatSoundedAndNothingTwice) {
    // Notes from both halves of the range: each half is kept apart.
    const struct {
        int channel, note;
    } cases[] = {{9, 38}, {0, 64}, {15, 127}};
    for (const auto& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " note " + std::to_string(c.note));
        const int on = 0x90 | c.channel, off = 0x80 | c.channel, cc = 0xB0 | c.channel;
        Fixture f;
        f.output.start();
        f.output.push(midi::noteOn(c.channel, c.note, 90), 0);
        ASSERT_TRUE(eventually([&] { return f.script->taken().size() == 1; }));
        f.script->lost = true;
        ASSERT_TRUE(eventually([&] { return f.script->opens == 2; }));
        ASSERT_TRUE(eventually([&] { return f.script->taken().size() == 3; }));
        // The rule's own release afterwards finds the note off already.
        f.output.push(midi::noteOff(c.channel, c.note), 0);
        f.output.push(midi::noteOn(c.channel, c.note, 70), 0);
        f.output.stop();
        EXPECT_EQ(f.script->taken(), (Bytes{{on, c.note, 90}, {off, c.note, 0}, {cc, 123, 0}, {on, c.note, 70},
                                            {off, c.note, 0}, {cc, 123, 0}}));
        EXPECT_GE(f.saidCount(), 2u);  // lost, open again
    }
}

TEST(MidiOutput, NoDeviceSaysSoOnceRetriesAndCountsWhatIsLost) {
    Fixture f;
    f.script->refuseOpen = "no MIDI output device named \"trackosc\": create it with loopMIDI";
    f.output.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several retries
    EXPECT_EQ(f.saidCount(), 1u);
    EXPECT_NE(f.output.status().find("waiting: no MIDI output device"), std::string::npos) << f.output.status();
    char page[160];
    f.output.stateText(page);
    EXPECT_STREQ(page, "waiting: no MIDI output device named \"trackosc\": create it with loopMIDI");
    EXPECT_FALSE(f.output.open());
    f.output.push(midi::controlChange(0, 1, 1), 0);
    ASSERT_TRUE(eventually([&] { return f.output.counts().dropped == 1; }));
    {
        std::lock_guard<std::mutex> lock(f.script->mutex);
        f.script->refuseOpen.clear();
    }
    ASSERT_TRUE(eventually([&] { return f.script->opens == 1; }));
    ASSERT_TRUE(eventually([&] { return f.output.open(); }));
    f.output.stateText(page);
    EXPECT_STREQ(page, "open");
    f.output.push(midi::controlChange(0, 1, 2), 0);
    f.output.stop();
    EXPECT_EQ(f.script->taken(), (Bytes{{0xB0, 1, 2}, {0xB0, 123, 0}}));
    EXPECT_NE(f.output.status().find("2 sent, 1 dropped"), std::string::npos) << f.output.status();
}

// The page's copy of a long state is cut between two characters: a
// device's name may have any, and the feed must stay UTF-8.
TEST(MidiOutput, APortIsMadeBeforeItsTargetIsThereAndConnectedEachTimeItComes) {
    auto script = std::make_shared<PortScript>();
    script->refuseOpen = "no JACK server running";
    script->target = 0;
    script->realName = "trackosc-01:out";
    std::vector<std::string> said;
    std::mutex saidMutex;
    midi::PortWriter output{midi::PortSettings{"trackosc", "jack", "synth:in"},
                            [script](std::string&) { return std::make_unique<ScriptedPort>(script); },
                            [&](const std::string& line) {
                                std::lock_guard<std::mutex> lock(saidMutex);
                                said.push_back(line);
                            },
                            kRetryNs};
    const auto state = [&] {
        char page[160];
        output.stateText(page);
        return std::string(page);
    };
    output.start();
    ASSERT_TRUE(eventually([&] { return state().rfind("waiting: no JACK server", 0) == 0; }));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->refuseOpen.clear();
    }
    // Made, though what it is to connect to is not there: what it takes is sent.
    ASSERT_TRUE(eventually([&] { return state() == "waiting for synth:in: no port of that name yet"; }));
    EXPECT_FALSE(output.open());
    output.push(midi::controlChange(0, 1, 1), 0);
    ASSERT_TRUE(eventually([&] { return output.counts().sent == 1; }));
    script->target = 1;
    ASSERT_TRUE(eventually([&] { return state() == "connected to synth:in"; }));
    EXPECT_TRUE(output.open());
    script->target = 0;
    ASSERT_TRUE(eventually([&] { return state().rfind("waiting for synth:in", 0) == 0; }));
    script->target = 1;
    ASSERT_TRUE(eventually([&] { return state() == "connected to synth:in"; }));
    output.stop();
    EXPECT_EQ(output.status().rfind("MIDI trackosc-01:out (jack): stopped, 2 sent, 0 dropped", 0), 0u) << output.status();
    std::lock_guard<std::mutex> lock(saidMutex);
    const std::string waiting = "MIDI trackosc-01:out: waiting for synth:in: no port of that name yet; trying every "
                                "second, or connect it by hand";
    EXPECT_EQ(said, (std::vector<std::string>{"MIDI trackosc: no JACK server running; trying again every second",
                                              "MIDI trackosc-01:out: open", waiting,
                                              "MIDI trackosc-01:out: connected to synth:in", waiting,
                                              "MIDI trackosc-01:out: connected to synth:in"}));
}

// A port whose system does not show who connects: the receiver that its
// target brings, and the one a port opened again has, get the parameters
// selected before any value.
TEST(MidiOutput, AReceiverConnectedOrAPortOpenedAgainGetsTheSelectionFirst) {
    auto script = std::make_shared<PortScript>();
    script->target = 0;
    midi::PortWriter output{midi::PortSettings{"trackosc", "alsa", "synth:in"},
                            [script](std::string&) { return std::make_unique<ScriptedPort>(script); },
                            [](const std::string&) {}, kRetryNs};
    output.start();
    for (const auto& m : {midi::controlChange(0, 99, 2), midi::controlChange(0, 98, 44), midi::controlChange(0, 6, 1),
                          midi::controlChange(1, 101, 0), midi::controlChange(1, 100, 2)})
        output.push(m, 0);
    ASSERT_TRUE(eventually([&] { return script->taken().size() == 5; }));
    script->target = 1;  // connected
    ASSERT_TRUE(eventually([&] { return script->taken().size() == 9; }));
    script->lost = true;  // and opened again
    ASSERT_TRUE(eventually([&] { return script->opens == 2 && script->taken().size() == 13; }));
    output.push(midi::controlChange(0, 6, 3), 0);
    output.stop();
    const Bytes selections{{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB1, 101, 0}, {0xB1, 100, 2}};
    Bytes expected{{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 1}, {0xB1, 101, 0}, {0xB1, 100, 2}};
    expected.insert(expected.end(), selections.begin(), selections.end());
    expected.insert(expected.end(), selections.begin(), selections.end());
    expected.push_back({0xB0, 6, 3});
    expected.push_back({0xB0, 123, 0});
    expected.push_back({0xB1, 123, 0});
    EXPECT_EQ(script->taken(), expected);
}

// A JACK client's port is there before the client runs: the note-offs owed
// to a receiver that comes back wait a moment after the connection, and a
// note struck meanwhile waits behind them, never switched off by them.
TEST(MidiOutput, WhatIsOwedToAReceiverConnectedAgainWaitsUntilItRuns) {
    auto script = std::make_shared<PortScript>();
    script->target = 1;
    midi::PortWriter output{midi::PortSettings{"trackosc", "jack", "synth:in"},
                            [script](std::string&) { return std::make_unique<ScriptedPort>(script); },
                            [](const std::string&) {}, kRetryNs};
    const auto state = [&] {
        char page[160];
        output.stateText(page);
        return std::string(page);
    };
    output.start();
    output.push(midi::noteOn(0, 60, 90), 0);
    ASSERT_TRUE(eventually([&] { return script->taken().size() == 1; }));
    script->target = 0;  // the receiver goes, and the server with it
    script->lost = true;
    ASSERT_TRUE(eventually([&] { return state().rfind("waiting for synth:in", 0) == 0; }));
    script->target = 1;
    ASSERT_TRUE(eventually([&] { return state() == "connected to synth:in"; }));
    const auto connected = std::chrono::steady_clock::now();
    output.push(midi::noteOn(0, 62, 70), 0);
    ASSERT_TRUE(eventually([&] { return script->taken().size() == 4; }));
    // The connection was seen at most a retry before `connected`.
    const auto waited = std::chrono::steady_clock::now() - connected + std::chrono::nanoseconds(kRetryNs);
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    output.stop();
    EXPECT_EQ(script->taken(), (Bytes{{0x90, 60, 90}, {0x80, 60, 0}, {0xB0, 123, 0}, {0x90, 62, 70},
                                      {0x80, 62, 0}, {0xB0, 123, 0}}));
}

TEST(MidiOutput, TheStateForThePageIsCutBetweenTwoCharacters) {
    Fixture f;
    f.script->refuseOpen = std::string(149, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";  // then "ééé"
    f.output.start();
    ASSERT_TRUE(eventually([&] { return f.saidCount() == 1; }));
    char page[160];  // "waiting: " and 149 x end at byte 158; the first é would need 158 and 159
    f.output.stateText(page);
    EXPECT_EQ(std::string(page), "waiting: " + std::string(149, 'x'));
    char small[8];
    f.output.stateText(small);
    EXPECT_STREQ(small, "waiting");
}

TEST(MidiOutput, ANoteOffThePortRefusesIsSentLater) {
    Fixture f;
    f.output.start();
    f.output.push(midi::noteOn(0, 64, 100), 0);
    ASSERT_TRUE(eventually([&] { return f.script->taken().size() == 1; }));
    f.script->full = 1;
    f.output.push(midi::noteOff(0, 64), 0);
    ASSERT_TRUE(eventually([&] { return f.script->taken().size() == 2; }));
    f.output.stop();
    EXPECT_EQ(f.script->taken(), (Bytes{{0x90, 64, 100}, {0x80, 64, 0}, {0xB0, 123, 0}}));
    EXPECT_EQ(f.output.counts().dropped, 1u);
}

TEST(MidiOutput, AFullQueueRefusesAndCountsWithoutWaiting) {
    Fixture f;  // not started: nothing takes from the queue
    int taken = 0;
    for (int i = 0; i < 2000; ++i) taken += f.output.push(midi::controlChange(0, 1, i & 0x7F), 0) ? 1 : 0;
    EXPECT_EQ(taken, 1024);
    EXPECT_EQ(f.output.counts().dropped, 2000u - 1024u);
    f.output.start();
    f.output.stop();
    EXPECT_EQ(f.script->taken().size(), 1024u + 1u);  // and All Notes Off on the channel used
}

}  // namespace
