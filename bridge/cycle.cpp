/*
 * Builds and sends one bundle per cycle and paces the cycles with a timer. Each cycle fills fresh
 * messages from both controllers' samples and adds them to the writer in order; the wait before it
 * and the timer step after it share one period.
 */
#include "cycle.hpp"

#include <tuple>
#include <utility>

#include "glfw_timer.h"

namespace trackosc {
namespace {

constexpr std::size_t kMessages = std::tuple_size<CycleMessages>::value;

// Built in place, in bundle order; as array elements they are destroyed in
// the reverse order.
template <std::size_t... I>
CycleMessages makeMessages(std::index_sequence<I...>) {
    return {{oscpkt::Message(addressOf(I), oscpkt::TimeTag::immediate())...}};
}

}  // namespace

CycleMessages makeCycleMessages() { return makeMessages(std::make_index_sequence<kMessages>{}); }

void waitForCycle() {
    while (glfwGetTime() < kCyclePeriod) {
    }
}

void runCycle(oscpkt::UdpSocket& link) {
    oscpkt::PacketWriter writer;
    writer.startBundle(oscpkt::TimeTag::immediate());
    CycleMessages messages = makeCycleMessages();
    addControllerMessages(0, &messages[0], writer);
    addControllerMessages(1, &messages[kRowsPerController], writer);
    link.sendPacket(writer.packetData(), writer.packetSize());
}

// Subtracting rather than zeroing keeps lateness: a cycle ending at 5 ms leaves 1 ms, so the next
// wait lasts 3 ms.
void setBackTimer() { glfwSetTime(glfwGetTime() - kCyclePeriod); }

}  // namespace trackosc
