// The bridge's fixed settings and the three steps of its endless loop: wait
// for the cycle to fall due, do one cycle's work, set the timer back.
#pragma once

#include <array>
#include <cstddef>

#include "message_table.hpp"
#include "oscpkt.hpp"
#include "udp_socket.hpp"

namespace trackosc {

// One cycle every 4 ms: both the wait threshold and the amount taken off the
// timer after every cycle, so cycles fall due on a fixed grid.
constexpr double kCyclePeriod = kPeriodSeconds;

constexpr int kTrackerBase = 0;
constexpr const char* kListenerHost = "localhost";
constexpr int kListenerPort = kStreamPort;
constexpr int kListenerFamily = oscpkt::kIPv4Only;

// The 52 messages of one cycle, in bundle order: controller 0's rows, then
// controller 1's, each with its address and no argument yet.
using CycleMessages = std::array<oscpkt::Message, kControllers * kRowsPerController>;
CycleMessages makeCycleMessages();

// Polls the timer, without sleeping, until it reads kCyclePeriod or more (a
// reading that is not a number ends the wait too).
void waitForCycle();

// Builds the cycle's bundle from a fresh sample of each controller and sends
// it over `link` as one datagram. The result of the send is not looked at: a
// lost datagram is only that cycle's.
void runCycle(oscpkt::UdpSocket& link);

// Takes exactly one period off the timer. What stays on it is how far this
// cycle ended behind the moment it fell due; 4 ms or more of it means the
// next cycle starts at once, which is how a stall is caught up.
void setBackTimer();

}  // namespace trackosc
