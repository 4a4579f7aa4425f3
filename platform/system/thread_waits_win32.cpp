// Windows keeps no count of a thread's time on a ready queue that a
// program can read: the machine's share is not measured there.
#include "thread_waits.hpp"

namespace platform {

OwnThreadWaits::OwnThreadWaits() = default;
OwnThreadWaits::~OwnThreadWaits() = default;
bool OwnThreadWaits::measured() const { return false; }
std::int64_t OwnThreadWaits::runQueueNs() const { return 0; }
std::uint64_t OwnThreadWaits::voluntarySwitches() const { return 0; }
ThreadWaits OwnThreadWaits::read() const { return {}; }
const char* threadWaitsMissing() { return "not measured on Windows"; }

}  // namespace platform
