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

namespace tap {

// A report holds the first this many messages and destinations of a map,
// so that its size is fixed whatever a file holds.
constexpr std::size_t kReportedOutputs = 128;
constexpr std::size_t kReportedDestinations = 32;

struct MapDescription {
    struct Output {
        std::string address, source;     // the source by its name: "left.position.x"
        std::vector<const char*> steps;  // the transforms in order, as the file names them
    };
    std::string name;
    std::vector<Output> outputs;            // at most kReportedOutputs, in file order
    std::vector<std::string> destinations;  // as the file writes them; at most kReportedDestinations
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
};

}  // namespace tap
