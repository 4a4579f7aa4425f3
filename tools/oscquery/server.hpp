// The tap's OSCQuery server (--oscquery): an HTTP server on a thread of its
// own that answers with the tree of the stream's addresses (tree.hpp), and
// a WebSocket on the same port whose clients LISTEN to addresses and then
// get each bundle's values of them in one binary frame (tree.hpp's
// writePacket). As for --web,
// the forwarding thread only copies each datagram into a bounded hand-off
// and never waits; each client's queue is bounded and drops its oldest
// frames, counted, when the client does not keep up.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "map/report.hpp"
#include "udp_listener.hpp"

namespace oscquery {

struct Settings {
    std::string host = "127.0.0.1";  // a numeric IPv4 address or a name that resolves to one
    int port = 0;
    std::string name;                  // the instance's name: "trackosc on HOST" when empty
    std::vector<std::string> origins;  // accepted Origin values besides the local ones
};

// --oscquery [HOST:]PORT and --name, as given.
struct Options {
    std::string endpoint;
    std::string name;
    CLI::Option* given = nullptr;
};
void addOptions(CLI::App& app, Options& options);
// False with `error` (a line after "trackosc-tap: ") when they cannot be
// used; `serve` says whether --oscquery was given.
bool checkOptions(const Options& options, Settings& settings, bool& serve, std::string& error);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts the thread. On failure `error` says why.
    bool start(const Settings& settings, std::string& error);
    // http://ADDRESS:PORT/
    std::string address() const;
    int port() const;
    // The instance's name, as HOST_INFO and DNS-SD give it.
    const std::string& name() const;

    // From the forwarding thread, once per datagram received.
    void offer(const unsigned char* data, const oscpkt::Datagram& d);
    // From the forwarding thread, after each bundle, once for each --map
    // file: a map's outputs join the tree, and their values follow.
    void offerMap(const map::MapReport& report);

    void stop();
    std::uint64_t handoffDropped() const;
    std::uint64_t clientDropped() const;
    // For the tap's summary: ", N not handed to OSCQuery, N frames dropped
    // for its clients" where there were any; empty otherwise.
    std::string summary() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oscquery

namespace oscquery {

// Announces `server` by DNS-SD as _oscjson._tcp, and each multicast group
// among `groups` ("239.255.0.1:9000") as _osc._udp; says on stderr what
// could not be announced. Withdrawn when `announcer` ends.
class Announcer;
void announce(Announcer& announcer, const Server& server, const std::vector<std::string>& groups);

// Starts `server`, says on stderr where it is, and has `offer` (the web
// side's hand-off of each datagram, or empty) hand each datagram to it too.
bool serve(Server& server, const Settings& settings,
           std::function<void(const unsigned char*, const oscpkt::Datagram&)>& offer, std::string& error);

}  // namespace oscquery
