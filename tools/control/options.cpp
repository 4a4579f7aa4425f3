#include "control/options.hpp"

#include "common/command_line.hpp"
#include "common/endpoint.hpp"

namespace tap {

void ControlOptions::add(CLI::App& app) {
    app.add_option("--control", text,
                   "take /recenter, /solo, /mute and /resend as OSC on UDP [HOST:]PORT (host: 127.0.0.1)")
        ->type_name("[HOST:]PORT");
}

// The control port is a socket of its own, never the stream's or a
// destination's: a datagram there is only ever a control message.
int ControlOptions::check(const Neighbours& others) {
    if (text.empty()) return -1;
    std::string error;
    if (!common::parseEndpoint(text, "127.0.0.1", settings.host, settings.port, error))
        return usage("--control " + error);
    if (controlMissing() != nullptr) return usage(controlMissing());
    if (std::string why = others.needs("--control"); !why.empty()) return usage(why);
    if (std::string why = others.udpTaken("--control " + text, settings.host, settings.port); !why.empty())
        return usage(why);
    return -1;
}

}  // namespace tap
