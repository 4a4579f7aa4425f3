// Linux: the ALSA sequencer through RtMidi (the default), or JACK.
#include "midi/backends.hpp"

namespace midi {

// Builds the list that ends the refusal in `systemPort`. With both libraries built in, it reads
// "alsa" or "jack".
std::string knownApis() {
    std::string apis;
#ifdef TRACKOSC_HAVE_RTMIDI
    apis += "\"alsa\"";
#endif
#ifdef TRACKOSC_HAVE_JACK
    apis += apis.empty() ? "\"jack\"" : " or \"jack\"";
#endif
    return apis.empty() ? "none in this build" : apis;
}

// An empty `api` means ALSA, even in a build that has only JACK, where it is refused. A refusal
// returns null with the reason in `why`, which stays untouched when a port is made.
std::unique_ptr<Port> systemPort(const std::string& api, std::string& why) {
    if (api.empty() || api == "alsa") {
#ifdef TRACKOSC_HAVE_RTMIDI
        return makeAlsaPort();
#else
        why = "this trackosc-tap was built without RtMidi, so without the ALSA sequencer: write api = \"jack\", "
              "or build it with librtmidi-dev";
        return nullptr;
#endif
    }
    if (api == "jack") {
#ifdef TRACKOSC_HAVE_JACK
        return makeJackPort();
#else
        why = "this trackosc-tap was built without JACK: write api = \"alsa\", or build it with libjack-jackd2-dev";
        return nullptr;
#endif
    }
    why = "no MIDI api \"" + api + "\" here: " + knownApis();
    return nullptr;
}

}  // namespace midi
