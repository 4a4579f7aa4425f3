#include "cycle.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "glfw_timer.h"
#include "message_table.hpp"
#include "oscpkt.hpp"

namespace trackosc {
namespace {

constexpr std::size_t kMessages = kControllers * kRowsPerController;

const char* addressAt(std::size_t position) {
    return messageTable[position % kRowsPerController].address[position / kRowsPerController];
}

// The cycle's messages in bundle order: controller 0's rows, then controller
// 1's. Built in place in that order; as array elements they are destroyed in
// the reverse order.
template <std::size_t... I>
std::array<oscpkt::Message, kMessages> makeMessages(std::index_sequence<I...>) {
    return {{oscpkt::Message(addressAt(I), oscpkt::TimeTag::immediate())...}};
}

}  // namespace

void waitForCycle() {
    while (glfwGetTime() < kCyclePeriod) {
    }
}

void runCycle(oscpkt::UdpSocket& link) {
    oscpkt::PacketWriter writer;
    writer.startBundle(oscpkt::TimeTag::immediate());
    std::array<oscpkt::Message, kMessages> messages = makeMessages(std::make_index_sequence<kMessages>{});
    addControllerMessages(0, &messages[0], writer);
    addControllerMessages(1, &messages[kRowsPerController], writer);
    link.sendPacket(writer.packetData(), writer.packetSize());
}

void setBackTimer() { glfwSetTime(glfwGetTime() - kCyclePeriod); }

}  // namespace trackosc
