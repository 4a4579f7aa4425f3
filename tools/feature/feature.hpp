// One of the tap's optional features as the forwarding loop sees it: the
// same few hooks for the page, OSCQuery, the maps and the performer's
// controls, each called in the order of the loop's list of features. Each
// is made by its own folder (side.cpp), or by an empty twin there
// (side_none.cpp) when the build lacks its library, so the loop never asks
// which; tap_program/wiring.cpp makes the list and joins the features to
// each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feature/hold.hpp"
#include "feature/sample.hpp"
#include "feature/say.hpp"
#include "osc/udp_listener.hpp"

namespace tap {

// One datagram as the destinations have already had it.
struct Received {
    const unsigned char* data;
    const oscpkt::Datagram& datagram;
    const DatagramHold& held;  // how long the tap held it
    const Sample* sample;      // the bridge's bundle, read; null for anything else
    std::int64_t arrivalNs;    // its receipt, on the monotonic clock
};

class Feature {
public:
    virtual ~Feature() = default;
    // With the console, before the run: its threads. `view`: the view is
    // drawn in the terminal.
    virtual void start(const Say& say, bool view) {
        (void)say;
        (void)view;
    }
    // Forwarding thread, after the destinations: never delays them, and
    // never allocates.
    virtual void onDatagram(const Received& r) { (void)r; }
    // Forwarding thread, each pass of the loop.
    virtual void onLoop() {}
    // Forwarding thread: its lines at the top of the view, before the
    // destinations', where the eye goes after a save.
    virtual void viewFirstLines(std::vector<std::string>& lines) const { (void)lines; }
    // Forwarding thread: its lines in the view, after the tap's own.
    virtual void viewLines(std::vector<std::string>& lines) const { (void)lines; }
    // At the end, where the tap has no destinations: what it did instead
    // of forwarding, for the closing summary; empty when it did nothing.
    virtual std::string doneInstead() const { return {}; }
    // At the end: what it adds to the closing summary, ", ..." or nothing.
    virtual std::string summary() const { return {}; }
    // At the end: its lines after the tap's own.
    virtual void closingLines(std::vector<std::string>& lines) const { (void)lines; }
    // At the end, before the closing lines.
    virtual void stop() {}
};

}  // namespace tap
