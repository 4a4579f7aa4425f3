// A feature's part of the tap's command line: its options, which it adds
// to the tap's itself, and their checks once the line is parsed. The
// wiring (tap_program/wiring.cpp) adds them in the order --help shows and
// checks them in the order the errors are told, and answers what a
// feature's checks ask of the tap and of the other features.
#pragma once

#include <string>

namespace CLI {
class App;
class Option;
}

namespace tap {

class Neighbours {
public:
    virtual ~Neighbours() = default;
    // Why `option`, as given ("--control 9100"), may not have UDP `port` on
    // `host`: the tap listens there, or a destination sends there; empty
    // when it may.
    virtual std::string udpTaken(const std::string& option, const std::string& host, int port) const = 0;
    // Why `option` may not serve on TCP `port` at `host`: another feature's
    // server would; empty when it may.
    virtual std::string tcpTaken(const std::string& option, const std::string& host, int port) const = 0;
    // Why `option` cannot be given: what it acts on is not asked for; empty when it is.
    virtual std::string needs(const std::string& option) const = 0;
};

class FeatureOptions {
public:
    virtual ~FeatureOptions() = default;
    virtual void add(CLI::App& app) = 0;
    // -1 to go on, or the exit status after one line on stderr.
    virtual int check(const Neighbours& others) = 0;
};

// The exit status of a command line refused, after its one line on stderr.
int usage(const std::string& text);

}  // namespace tap
