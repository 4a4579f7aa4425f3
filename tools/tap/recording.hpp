// --record as the tap runs it: the file, the thread that writes it, and
// what the end says of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/pcap.hpp"
#include "tap/recorder.hpp"

namespace tap {

class Recording {
public:
    // Opens the file and starts its thread; an empty path records nothing.
    bool open(const std::string& path, bool force, std::string& error);
    Recorder* recorder() { return recorder_.get(); }

    struct End {
        bool whole = true;       // the file took everything in time
        bool failed = false;     // a write failed
        std::uint64_t recorded = 0;
        std::string lines;       // to say, each with its newline
    };
    // Waits a moment for the last datagrams. `reported`: the failure was
    // already said while running.
    End finish(bool reported);

private:
    common::pcap::Writer writer_;
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace tap
