// The MIDI ports of the tap's maps, one per port setting, each with its
// own thread (midi/output.hpp), shared by the mappings that name it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "map/midi_map.hpp"
#include "midi/output.hpp"

namespace map {

// Used by the map loader's thread only.
class MidiPorts {
public:
    using Say = std::function<void(const std::string&)>;
    explicit MidiPorts(Say say) : say_(std::move(say)) {}
    ~MidiPorts() { stopAll(); }
    MidiPorts(const MidiPorts&) = delete;
    MidiPorts& operator=(const MidiPorts&) = delete;

    // Where the ports' lines go from now on (they come from their threads).
    void setSay(Say say);

    // Gives each output of `outputs` its port, opened and started here
    // unless another mapping has it already.
    void attach(std::vector<MidiOutput>& outputs);
    // Stops the ports that no mapping uses any more: their notes off.
    void prune();
    // The tap ends: every port switches its notes off and closes.
    void stopAll();

private:
    void say(const std::string& line);

    std::mutex sayMutex_;
    Say say_;
    std::vector<std::shared_ptr<midi::PortWriter>> ports_;
};

}  // namespace map
