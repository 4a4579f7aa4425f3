// The Windows port over the multimedia API, as far as a machine without a
// MIDI device shows it (Wine here): a device that is not there is one
// line that says what to do, and Linux's apis are refused by name.
#include <gtest/gtest.h>

#include "port.hpp"

namespace {

TEST(MidiWinmm, AMissingDeviceIsOneLineThatSaysWhatToDo) {
    std::string why;
    auto port = midi::systemPort("", why);
    ASSERT_NE(port, nullptr) << why;
    midi::PortSettings settings;
    settings.name = "trackosc test device that is not there";
    const std::string line = port->open(settings);
    EXPECT_NE(line.find("no MIDI output device"), std::string::npos) << line;
    EXPECT_NE(line.find("loopMIDI"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(MidiWinmm, LinuxApisAreRefused) {
    std::string why;
    EXPECT_EQ(midi::systemPort("jack", why), nullptr);
    EXPECT_NE(why.find("is for Linux"), std::string::npos) << why;
}

}  // namespace
