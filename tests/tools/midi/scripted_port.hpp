// A port that keeps what it is sent and fails as a test tells it to: no
// device at open, a port that takes no more, a port lost and back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/port.hpp"

struct PortScript {
    std::mutex mutex;
    std::vector<std::vector<int>> sent;  // every message the port took, across opens
    std::vector<std::chrono::steady_clock::time_point> sentAt;  // when, each
    std::string refuseOpen;              // non-empty: open fails with this
    std::atomic<bool> lost{false};       // the system took the port away
    std::atomic<int> full{0};            // this many sends are refused as full
    std::atomic<int> opens{0};
    std::atomic<int> target{-1};  // the port to connect to: -1 none asked, 0 not there, 1 there
    std::string realName;         // the name the system gives the port ("" : as asked)

    std::vector<std::vector<int>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
};

class ScriptedPort : public midi::Port {
public:
    explicit ScriptedPort(std::shared_ptr<PortScript> script) : script_(std::move(script)) {}
    std::string open(const midi::PortSettings&) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        if (!script_->refuseOpen.empty()) return script_->refuseOpen;
        script_->lost = false;
        ++script_->opens;
        return "";
    }
    midi::Sent send(const midi::Message& m) override {
        if (script_->lost) return midi::Sent::lost;
        if (script_->full > 0) {
            --script_->full;
            return midi::Sent::full;
        }
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->sent.emplace_back(m.bytes, m.bytes + m.size);
        script_->sentAt.push_back(std::chrono::steady_clock::now());
        return midi::Sent::ok;
    }
    bool lost() const override { return script_->lost; }
    std::string name() const override { return script_->realName; }
    midi::Link link(std::string& why) override {
        why = script_->target == 0 ? "no port of that name yet" : "";
        return script_->target < 0 ? midi::Link::none : script_->target == 0 ? midi::Link::waiting : midi::Link::connected;
    }
    void close() override {}

private:
    std::shared_ptr<PortScript> script_;
};
