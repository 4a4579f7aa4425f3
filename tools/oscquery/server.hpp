// The tap's OSCQuery server (--oscquery): an HTTP server on a thread of its
// own that answers with the tree of the stream's addresses (tree.hpp), and
// a WebSocket on the same port whose clients LISTEN to addresses and then
// get each bundle's values of them in one binary frame (tree.hpp's
// writePacket). As for --web,
// the forwarding thread only copies each datagram into a bounded hand-off
// and never waits; each client's queue is bounded and drops its oldest
// frames, counted, when the client does not keep up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feature/report.hpp"
#include "feature/sides.hpp"
#include "osc/udp_listener.hpp"

namespace oscquery {

using Settings = tap::OscQuerySettings;

class Server {
public:
    Server();
    ~Server();  // in server.cpp, where Impl is complete (impl_ forbids copies)

    // Binds and starts the thread. On failure `error` says why.
    bool start(const Settings& settings, std::string& error);
    // Announces the server by DNS-SD, and each multicast group among
    // `groups` ("239.255.0.1:9000") and among the maps' destinations as the
    // maps come and change (services.hpp); says on stderr what could not be
    // announced. Withdrawn by stop().
    void announce(const std::vector<std::string>& groups);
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
