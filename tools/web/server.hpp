// The tap's web side: an HTTP server on its own thread that serves the page
// and WebSocket feeds of the stream (web/rules.hpp says which). The
// forwarding thread only copies each datagram into a bounded hand-off and
// never waits: when the hand-off is full, the datagram is dropped for the
// web and counted. Each client has a bounded queue of its own that drops
// its oldest frames when the client does not keep up.
//
// Built on Boost.Beast and Boost.Asio; this header keeps them out of the
// programs that include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feature/report.hpp"
#include "feature/sides.hpp"
#include "osc/udp_listener.hpp"

namespace web {

using Settings = tap::WebSettings;

class Server {
public:
    Server();
    ~Server();  // in server.cpp, where Impl is complete (impl_ forbids copies)

    // Binds and starts the web thread, with a new token for this run's
    // page; `maps` takes its writes (null: the page writes nothing). On
    // failure `error` says why.
    bool start(const Settings& settings, tap::MapDesk* maps, std::string& error);

    // Where to point a browser: http://ADDRESS:PORT/ (read-only)
    std::string pageAddress() const;
    // The same with the token: the page opened there may write.
    std::string writeAddress() const;

    // From the forwarding thread, once per datagram received, with how long
    // the tap held it.
    void offer(const unsigned char* data, const oscpkt::Datagram& d, const tap::DatagramHold& held);

    // From the forwarding thread, after each bundle, once for each --map
    // file: copied into a bounded hand-off of its own for the /maps feed.
    void offerMap(const map::MapReport& report);

    // Closes every connection and ends the web thread.
    void stop();

    std::uint64_t handoffDropped() const;

    struct Impl;  // server.cpp's, with Boost inside

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
