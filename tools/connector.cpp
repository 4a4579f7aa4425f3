/*
 * Resolves and opens destinations on a background thread, so that request and collect need not
 * wait for a resolver. Requests queue in the shared state under its mutex; run works through them
 * in order and posts a sender or an error for each, which collect or collectAll hands over. The
 * first request starts the thread, which holds its own reference to the state.
 */
#include "tap/connector.hpp"

#include <algorithm>
#include <chrono>

#include "clock.hpp"
#include "stop.hpp"

namespace tap {

Connector::~Connector() { stop(); }

void Connector::request(std::size_t index, const std::string& host, int port) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const Request& r : state_->requests)
            if (r.index == index) return;
        state_->requests.push_back({index, host, port});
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
    std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        out.swap(state_->results);
        // Cleared under the mutex that run sets it under, so a result posted later raises it
        // again.
        state_->ready.store(false, std::memory_order_relaxed);
    }
    return out;
}

std::vector<Connector::Result> Connector::collectAll(std::size_t count, std::int64_t limitNs) {
    const std::int64_t deadline = platform::monotonicNs() + limitNs;
    // Held except inside wait_for, which releases it so that run can post.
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
    for (;;) {
        Request r;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->requests.empty(); });
            if (state->stopping) return;
            // Copied, not removed: while it resolves, the entry stays queued so that request still
            // finds its index and adds no second one.
            r = state->requests.front();
        }
        Result result;
        result.index = r.index;
        const oscpkt::Resolved resolved = oscpkt::resolveIPv4(r.host, r.port);
        if (resolved.error != oscpkt::ResolveError::none) {
            result.error = resolved.error;
            result.text = resolved.text;
        } else {
            auto sender = std::make_unique<DestinationSender>();
            std::string error;
            if (sender->open(resolved.endpoints.front(), error)) {
                result.sender = std::move(sender);
            } else {
                result.error = oscpkt::ResolveError::temporary;
                result.text = error;
            }
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        // The connector may be gone by now, so only the shared state is touched and the result is
        // dropped.
        if (state->stopping) return;
        // Still the entry copied above: request only appends, and nothing else erases.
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
    // Joining could take as long as the resolver does, and destroying a std::thread that is still
    // joinable ends the process.
    if (thread_.joinable()) thread_.detach();
}

}  // namespace tap
