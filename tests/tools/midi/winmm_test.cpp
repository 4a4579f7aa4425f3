// The Windows port over the multimedia API, as far as a machine without a
// MIDI device shows it (Wine here): a device that is not there is one
// line that says what to do.
#include <gtest/gtest.h>

#include "midi/port.hpp"

namespace {

TEST(MidiWinmm, AMissingDeviceIsOneLineThatSaysWhatToDo) {
    std::string why;
    auto port = midi::systemPort("jack", why);  // Linux's choice, ignored here
    ASSERT_NE(port, nullptr) << why;
    midi::PortSettings settings;
    settings.name = "trackosc test device that is not there";
    const std::string line = port->open(settings);
    EXPECT_NE(line.find("no MIDI output device"), std::string::npos) << line;
    EXPECT_NE(line.find("loopMIDI"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
