// The system ports this build has, for the system's systemPort().
#pragma once

#include <memory>

#include "midi/port.hpp"

namespace midi {

std::unique_ptr<Port> makeAlsaPort();  // port_rtmidi.cpp
std::unique_ptr<Port> makeJackPort();  // port_jack.cpp

}  // namespace midi
