// Resolving and connecting destinations off the forwarding path: a name can
// take seconds to resolve (no network yet, a resolver that does not
// answer), and a destination that cannot be reached yet is tried again
// every second without holding up the ones that can.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/connect.hpp"
#include "osc/udp_listener.hpp"
#include "osc/udp_sender.hpp"
#include "tap/destination.hpp"

namespace tap {

class Connector {
public:
    struct Result {
        std::size_t index = 0;
        common::Connection connection;
    };

    // `loopsBack` tells a destination that leads into the tap's own
    // listening socket.
    explicit Connector(common::LoopsBack loopsBack = nullptr);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Asks for destination `index` to be resolved and connected. Does not
    // wait; a request for an index already waiting is ignored.
    // `refuseLoop`: one that leads into the tap's own socket is refused (at
    // the start); later it is connected, and its datagrams that come back
    // are counted as looped.
    void request(std::size_t index, const std::string& host, int port, bool refuseLoop = false);
    // The results so far; never waits (empty while the thread holds them),
    // and costs one atomic load when there are none.
    std::vector<Result> collect();
    // Waits up to `limitNs` (monotonic) until `count` results have come
    // or a stop is requested, then hands them over.
    std::vector<Result> collectAll(std::size_t count, std::int64_t limitNs);

    // Ends the thread. One blocked in the resolver is left behind: the
    // process may end without it.
    void stop();

private:
    struct Request {
        std::size_t index;
        std::string host;
        int port;
        bool refuseLoop;
    };
    // Shared with the thread, which may outlive the connector when it is
    // left behind in the resolver.
    struct State {
        std::mutex mutex;
        std::condition_variable wake, resultReady;
        std::vector<Request> requests;
        std::vector<Result> results;
        bool stopping = false;
        common::LoopsBack loopsBack;
        std::atomic<bool> ready{false};  // results wait: lets collect skip the lock
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

class Forwarder;

// A destination that leads straight back to where the tap listens would
// forward the tap's own output to itself, ever faster.
bool pointsAtListener(const oscpkt::Endpoint& to, std::uint32_t listenAddress, std::uint16_t listenPort);
// The same before the listener is open (--check): `host` as --listen
// gives it, resolved here.
common::LoopsBack loopsBackTo(const std::string& host, int port);

// Connects the --to destinations before the run, through `connector`'s
// thread, so a Ctrl-C while a name takes its time ends the tap at once. A
// name that does not exist and a destination that leads back here end the
// tap; the others are tried again every second.
void connectAtStart(Forwarder& forwarder, Connector& connector, const std::vector<Destination>& destinations,
                    const std::string& listening);

}  // namespace tap
