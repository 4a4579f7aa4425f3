// Where an output's MIDI messages leave the tap: one interface, a backend
// per system (the ALSA sequencer through RtMidi, JACK, the Windows
// multimedia API) and a scripted one in the tests. A port is used by one
// thread only, the output's own.
#pragma once

#include <memory>
#include <string>

#include "midi/message.hpp"

namespace midi {

struct PortSettings {
    std::string name = "trackosc";  // the port that DAWs see (JACK, ALSA) or the device opened (Windows)
    std::string api;                // "alsa" (the default on Linux) or "jack"; "" on Windows
    std::string connect;            // a port to connect to, now or once it exists; "" for none
};

enum class Sent { ok, full, lost };

// Where a port stands with the port it is to connect to.
enum class Link { none, connected, waiting };

class Port {
public:
    virtual ~Port() = default;
    // "" once open; otherwise one line: what is wrong and what to do. The
    // port is made whether or not the one to connect to exists yet, so
    // that a user can also connect it by hand.
    virtual std::string open(const PortSettings& settings) = 0;
    // The port's name as the system gave it ("trackosc-01:out" where
    // another program has "trackosc" already); "" where it is the name
    // asked for.
    virtual std::string name() const { return ""; }
    // Connects to the settings' `connect` unless connected already, once a
    // second while open: a port that comes, goes and comes back is
    // connected each time. `waiting`: `why` says what is missing.
    virtual Link link(std::string& why) {
        why.clear();
        return Link::none;
    }
    // `full`: the system took no more just now (the message is lost);
    // `lost`: the port has gone and must be opened again.
    virtual Sent send(const Message& m) = 0;
    // True where the port itself gives every receiver that joins the
    // parameters selected so far (JACK, which sees each connection);
    // otherwise the output gives them whenever it connects the port.
    virtual bool greetsReceivers() const { return false; }
    // True once the system has taken the port away (a JACK server that
    // ended), seen without sending.
    virtual bool lost() const { return false; }
    virtual void close() = 0;
};

// This build's port for `api`; null, with `why` said, where it has none.
std::unique_ptr<Port> systemPort(const std::string& api, std::string& why);
// The apis a map may name here, as one line for an error ("alsa" or "jack").
std::string knownApis();

}  // namespace midi
