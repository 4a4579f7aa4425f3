/*
 * Resolves and connects destinations one at a time on a single background thread, and builds the
 * tap's startup on it. request queues work and starts the thread on first use; run connects the
 * front entry without holding the lock, then moves the outcome to the results, which collect or
 * collectAll swap out. What the threads share sits in one State under its mutex, with ready as a
 * cheap hint that results wait. connectAtStart queues the destinations, waits a bounded time, then
 * hands links to the forwarder or ends the process.
 */
#include "tap/connector.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/exit_codes.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/thread_name.hpp"
#include "tap/forwarder.hpp"

namespace tap {

Connector::Connector(common::LoopsBack loopsBack) { state_->loopsBack = std::move(loopsBack); }

Connector::~Connector() { stop(); }

void Connector::request(std::size_t index, const std::string& host, int port, bool refuseLoop) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // An entry stays queued while run works on it, so this also catches an index whose attempt
        // is in progress. Once its result is posted, the index can be requested again.
        for (const Request& r : state_->requests)
            if (r.index == index) return;
        state_->requests.push_back({index, host, port, refuseLoop});
        if (!thread_.joinable()) {
            platform::StopSignalsBlocked blocked;
            thread_ = std::thread(run, state_);
        }
    }
    state_->wake.notify_one();
}

std::vector<Connector::Result> Connector::collect() {
    std::vector<Result> out;
    if (!state_->ready.load(std::memory_order_acquire)) return out;
    // If run holds the mutex, this returns empty and leaves ready set, so a later call picks the
    // results up.
    std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        out.swap(state_->results);
        state_->ready.store(false, std::memory_order_relaxed);
    }
    return out;
}

// Returns whatever has arrived when the wait ends, which may be fewer than `count`.
std::vector<Connector::Result> Connector::collectAll(std::size_t count, std::int64_t limitNs) {
    const std::int64_t deadline = platform::monotonicNs() + limitNs;
    std::unique_lock<std::mutex> lock(state_->mutex);
    // In short steps, so that a Ctrl-C during a slow resolution is seen.
    while (state_->results.size() < count && !platform::stopRequested() && platform::monotonicNs() < deadline)
        state_->resultReady.wait_for(lock, std::chrono::milliseconds(20));
    std::vector<Result> out;
    out.swap(state_->results);
    state_->ready.store(false, std::memory_order_relaxed);
    return out;
}

void Connector::run(std::shared_ptr<State> state) {
    platform::nameThisThread("tap resolver");
    for (;;) {
        Request r;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->requests.empty(); });
            if (state->stopping) return;
            // Copied, not removed: request needs to see the entry until the result is posted. The
            // front is still this entry at the erase, since other threads only append.
            r = state->requests.front();
        }
        Result result;
        result.index = r.index;
        // Runs unlocked, so request and collect stay quick during a slow lookup. loopsBack can be
        // read here because it is set before the thread starts and not changed afterwards.
        result.connection = common::connect(r.host, r.port, r.refuseLoop ? state->loopsBack : common::LoopsBack());
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) return;
        state->requests.erase(state->requests.begin());
        state->results.push_back(std::move(result));
        state->ready.store(true, std::memory_order_release);
        state->resultReady.notify_all();
    }
}

void Connector::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // Joining could wait as long as the resolver does. The detached thread holds its own
    // shared_ptr to State, so the mutex and queues outlive the connector.
    if (thread_.joinable()) thread_.detach();
}

bool pointsAtListener(const oscpkt::Endpoint& to, std::uint32_t listenAddress, std::uint16_t listenPort) {
    if (to.port != listenPort) return false;
    if (listenAddress == 0) return oscpkt::isLocalAddress(to.address);
    return to.address == listenAddress;
}

common::LoopsBack loopsBackTo(const std::string& host, int port) {
    std::uint32_t address = 0;  // any: every address of this computer
    if (!host.empty() && host != "0.0.0.0") {
        // A name that gives no endpoints leaves address 0, so the test then covers every local
        // address.
        const oscpkt::Resolved r = oscpkt::resolveIPv4(host, port);
        if (!r.endpoints.empty()) address = r.endpoints.front().address;
    }
    return [address, port](const oscpkt::Endpoint& to) {
        return pointsAtListener(to, address, static_cast<std::uint16_t>(port));
    };
}

void connectAtStart(Forwarder& forwarder, Connector& connector, const std::vector<Destination>& destinations,
                    const std::string& listening) {
    using Outcome = common::Connection::Outcome;
    // Three seconds for all destinations together, not for each.
    constexpr std::int64_t kResolveAtStartNs = 3000000000;  // then the resolver thread goes on alone
    for (std::size_t i = 0; i < destinations.size(); ++i)
        connector.request(i, destinations[i].host, destinations[i].port, true);
    std::vector<bool> answered(destinations.size(), false);
    for (Connector::Result& r : connector.collectAll(destinations.size(), kResolveAtStartNs)) {
        const Destination& d = destinations[r.index];
        common::Connection& c = r.connection;
        answered[r.index] = true;
        if (c.outcome == Outcome::notFound || c.outcome == Outcome::loopsBack) {
            const std::string why = c.outcome == Outcome::notFound ? c.why : common::loopsBackText(listening);
            std::fprintf(stderr, "trackosc-tap: --to %s: %s\n", d.text.c_str(), why.c_str());
            std::fflush(stderr);
            // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
            std::_Exit(common::kExitUsage);  // the resolver thread may still be busy
        }
        if (c.outcome == Outcome::later) {
            std::fprintf(stderr, "trackosc-tap: %s: %s\n", d.text.c_str(), common::laterText(c.why).c_str());
            continue;
        }
        forwarder.outputs()[r.index].connect(std::move(c.link));
    }
    // A stop request cuts collectAll short, so missing answers prove nothing about the names; this
    // exit comes before they are reported.
    if (platform::stopRequested()) {
        std::fflush(stderr);
        std::_Exit(common::kExitOk);
    }
    for (std::size_t i = 0; i < destinations.size(); ++i)
        if (!answered[i])
            std::fprintf(stderr, "trackosc-tap: %s: the name does not resolve yet; trying again every second\n",
                         destinations[i].text.c_str());
}

}  // namespace tap
