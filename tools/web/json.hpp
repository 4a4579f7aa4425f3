// The text feeds of the tap's web side: one JSON object per bundle with
// both hands' 52 values under names, and once a second the figures the
// terminal view shows. JSON has no NaN or infinity: those values are null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feature/hold.hpp"
#include "feature/report.hpp"
#include "feature/sample.hpp"
#include "feature/stream_stats.hpp"

namespace web {

// {"time":MS,"left":{HAND},"right":{HAND}}, where MS is the tap's receive
// time in milliseconds since the Unix epoch (microseconds as decimals) and
// HAND is
//   {"position":{"x","y","z"},"joystick":{"x","y"},"trigger",
//    "buttons":{"1","2","3","4","start","bumper","joystick"},
//    "quaternion":{"x","y","z","w"},"matrix":[[00,01,02],[10,11,12],[20,21,22]]}
// Floats in the shortest form that reads back as the same float32; the
// integer rows as integers.
std::string sampleJson(const tap::Sample& sample, std::int64_t receivedNs);

// One WebSocket client's queue: which client, what it takes, and what it
// cost, so that one that does not keep up is seen to hold no more than its
// bound.
struct ClientQueue {
    std::string peer;  // A.B.C.D:PORT
    std::string feed;  // "/raw", "/json@60", ...
    std::size_t queued = 0;
    std::uint64_t dropped = 0;
};

// What the web side itself counts, beside the stream's figures.
struct WebCounts {
    std::uint64_t handoffDropped = 0;  // datagrams the forwarding side could not hand over
    std::uint64_t clientDropped = 0;   // frames dropped for the client this goes to
    std::uint64_t mapsDropped = 0;     // maps' reports the forwarding side could not hand over
    std::size_t clients = 0;
    std::vector<ClientQueue> queues;   // every client's
};

// {"received","bundles","malformed","gaps","longest_burst",
//  "bundles_per_second","messages_per_second","deviation_p50_us",
//  "deviation_p99_us","senders","sender":"A.B.C.D:PORT" or null,
//  "web":{"handoff_dropped","maps_dropped","dropped","clients",
//         "queues":[{"peer","feed","queued","dropped"},...]},
//  "forwarding":{"held","hold_p50_ms","hold_p99_ms","hold_max_ms",
//                "own_p50_ms","own_p99_ms","own_max_ms",
//                "run_queue_ms","involuntary_switches","slept_outside_wait",
//                "scheduling"}}
// "forwarding" is feature/hold.hpp's, over the datagrams handed to the web: a
// quantile past the histogram's range is the text "> N ms"; the run queue's
// and the switches' are null where the system does not say; "scheduling" is the forwarding
// thread's in words, "real-time, priority 4, by rtkit" or why not.
std::string statsJson(const tap::StreamStats& stats, std::int64_t nowNs, const WebCounts& web,
                      const tap::HoldFigures& hold);

// `text` (UTF-8) as a JSON string, at most 255 bytes of it.
void appendJsonString(std::string& out, std::string_view text);

// The /maps feed, one object per bundle:
//   {"time":MS,"maps":[MAP,...]}, with MS as in sampleJson and MAP
//   {"name","file","version",
//    "outputs":[{"address","source","name","steps":[...],
//                "tunables":[{"key","written":["0.007"],"value":[0.007]},...],
//                "value","source_value"},...],
//    "destinations":[{"to","sent","refused","dropped","reachable"},...],
//    "midi":[{"port","api","connect","open","state","sent","dropped",
//             "messages":[{"message","channel","source","value"},...]},...]}
// "value" after the transforms, "source_value" before them, float32 as in
// sampleJson; NaN and infinities null. "file" is the file's name as the
// view shows it, "version" that of the file's bytes the map runs (a write
// names it); an output's "name" is its rule's (null where none), and its
// "tunables" the numbers the page may change: "written" as the file writes
// them (empty where a default holds), "value" as the rule runs. A MIDI port's "api" and "connect"
// are null where the file names none; a MIDI message's "value" is the
// value it last handed to its port (a note's velocity while it sounds, 0
// when it does not), null before the first; "dropped" says what of it
// never reached a receiver.
std::string mapsJsonStart(std::int64_t receivedNs);
inline const char* mapsJsonEnd() { return "]}"; }

// One map's part of it. The names and addresses are made into text once
// for each version of a file; each bundle adds only numbers.
class MapText {
public:
    bool describes(const map::MapDescription* d) const { return of_.get() == d; }
    void describe(std::shared_ptr<const map::MapDescription> d);
    void append(std::string& out, const map::MapReport& r) const;

private:
    std::shared_ptr<const map::MapDescription> of_;
    std::string head_;
    std::vector<std::string> outputs_, destinations_, midiPorts_, midiMessages_;
};

}  // namespace web
