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

#include "common/multicast.hpp"

namespace tap {

class Connector {
public:
    struct Result {
        std::size_t index = 0;
        std::unique_ptr<DestinationSender> sender;  // null on failure
        oscpkt::ResolveError error = oscpkt::ResolveError::none;
        std::string text;  // why it failed
    };

    Connector() = default;
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Asks for destination `index` to be resolved and connected. Does not
    // wait; a request for an index already waiting is ignored.
    void request(std::size_t index, const std::string& host, int port);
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
    };
    // Shared with the thread, which may outlive the connector when it is
    // left behind in the resolver.
    struct State {
        std::mutex mutex;
        std::condition_variable wake, resultReady;
        std::vector<Request> requests;
        std::vector<Result> results;
        bool stopping = false;
        std::atomic<bool> ready{false};  // results wait: lets collect skip the lock
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace tap
