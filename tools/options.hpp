// What the companions share on their command lines: endpoints, the exit
// codes, signals that end a run, and whether a stream is a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "shapes.hpp"

namespace tap {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // something went wrong while running
constexpr int kExitUsage = 2;    // bad arguments, unusable destination

// A destination of the tap: [HOST:]PORT[/SHAPE][@HZ].
struct Destination {
    std::string host = "127.0.0.1";
    int port = 0;
    Shape shape = Shape::raw;
    double maxRate = 0;  // datagrams a second; 0: every one
    std::string text;    // as given, for messages
};

// Parses a destination; on failure `error` says what is wrong with it.
std::optional<Destination> parseDestination(const std::string& text, std::string& error);

// HOST:PORT (both required) or [HOST:]PORT with `defaultHost`.
bool parseEndpoint(const std::string& text, const std::string& defaultHost, std::string& host, int& port,
                   std::string& error);

// SIGINT and SIGTERM set a flag that `stopRequested` reads; blocking waits
// return early when one arrives.
void catchStopSignals();
bool stopRequested();

bool isTerminal(std::FILE* stream);
// Lets a Windows console interpret VT sequences; nothing elsewhere.
void enableTerminalSequences();

// Sleeps until the monotonic clock reads `deadlineNs` (steady_clock's scale).
void sleepUntil(std::int64_t deadlineNs);
std::int64_t monotonicNs();

// Finer timer wake-ups where the system allows (Linux: timer slack 1 us),
// for programs that sleep until just before a known moment.
void preciseWakeUps();

}  // namespace tap
