// What the web side shows of each --map file while it runs, so that a user
// tunes a map by eye. A description (names, addresses, destinations) is
// made once for each version of a file, off the forwarding thread; after
// each bundle the forwarding thread copies the outputs' values and the
// destinations' counts into a report of fixed size, without allocating,
// and the web thread writes the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace map {

// A report holds the first this many messages and destinations of a map,
// so that its size is fixed whatever a file holds.
constexpr std::size_t kReportedOutputs = 128;
constexpr std::size_t kReportedDestinations = 32;
// Every MIDI port a map may have ([[midi]] tables), and the first this
// many of their messages.
constexpr std::size_t kReportedMidiPorts = 16;
constexpr std::size_t kReportedMidiMessages = 128;

struct MapDescription {
    // A number of a rule that the page can change: its key (toml_edit.hpp),
    // the numbers as the file writes them (none where a default holds),
    // and the values the rule runs with.
    struct Tunable {
        std::string key;
        std::vector<std::string> written;
        std::vector<double> value;
    };
    struct OscMessage {
        std::string address, source;     // the source by its name: "left.position.x"
        std::vector<const char*> steps;  // the transforms in order, as the file names them
        bool isInt = false;              // sent as int32 (type = "int"), else float32
        std::string name;                // the rule's `name`; may be empty
        std::vector<Tunable> tunables;
        // The values it can send, where its source and steps bound them.
        bool hasRange = false;
        double min = 0, max = 0;
    };
    std::string name;
    std::string file;     // the file's own name, as the view shows it
    std::string version;  // of the file's bytes this mapping was read from (toml_edit.hpp)
    std::vector<OscMessage> outputs;            // at most kReportedOutputs, in file order
    std::vector<std::string> destinations;  // as the file writes them; at most kReportedDestinations
    std::vector<std::string> groups;        // the multicast groups among all of them, "239.255.0.1:9000"
    struct MidiMessage {
        std::string message, source;  // "cc = 1 on channel 1", "left.trigger"
        int channel = 1;
        std::size_t port = 0;  // into midi
        std::string name;      // the rule's `name`, by which it is soloed and muted; may be empty
    };
    struct MidiPort {
        std::string name, api, connect;
    };
    std::vector<MidiPort> midi;                 // at most kReportedMidiPorts, in file order
    std::vector<MidiMessage> midiMessages;      // at most kReportedMidiMessages, port by port
};

struct MapReport {
    struct Counts {
        std::uint64_t sent = 0, refused = 0, dropped = 0;
        bool reachable = false;
    };
    // The mapping holds it too, so a report never frees it on the
    // forwarding thread.
    std::shared_ptr<const MapDescription> description;
    std::uint32_t map = 0, maps = 1;  // this is map `map` of the tap's `maps`
    std::uint64_t bundle = 0;         // counts bundles: one bundle's reports go together
    std::int64_t receivedNs = 0;      // monotonic
    std::uint32_t outputs = 0, destinations = 0;
    // After the transforms, and the source before them, as float32.
    float value[kReportedOutputs] = {}, source[kReportedOutputs] = {};
    Counts counts[kReportedDestinations];
    struct Midi {
        std::uint64_t sent = 0, dropped = 0;  // messages; dropped: a full queue, a port that took no more, no port
        bool open = false;                    // open, and connected where the file says
        char state[160] = {};                 // "open", "connected to X", "waiting for X: ..."; UTF-8, ends with a zero
        char name[96] = {};                   // the port's real name ("trackosc-01:out"); UTF-8, ends with a zero
    };
    std::uint32_t midiPorts = 0, midiMessages = 0;
    Midi midi[kReportedMidiPorts];
    // Each message's value last handed to its port (-1: none yet), a
    // note's velocity while it sounds, 0 when it does not.
    std::int16_t midiValue[kReportedMidiMessages] = {};
    // The file's last reload: "FILE: applied (N rules)", or what is wrong
    // with it (`failed`) while the mapping before it runs on.
    char status[256] = {};
    bool failed = false;
};

}  // namespace map
