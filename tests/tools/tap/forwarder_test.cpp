// The tap's forwarding with scripted links and times: what each destination
// is sent, when a capped one sends and which bundle, how sends that fail are
// counted, and that the tap's own output is never forwarded again.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tap/forwarder.hpp"

namespace {

using oscpkt::SendOutcome;

constexpr std::int64_t kMs = 1000000;
constexpr std::uint32_t kBridge = 0x7F000001;  // 127.0.0.1, the bridge's side

// Records what it is sent; answers from a script (then `sent`).
class ScriptedLink : public common::DatagramLink {
public:
    explicit ScriptedLink(std::vector<std::string>& log, std::deque<SendOutcome> script = {},
                          oscpkt::Endpoint local = {0x7F000001, 40000})
        : log_(log), script_(std::move(script)), local_(local) {}
    SendOutcome send(const unsigned char* data, std::size_t size) override {
        log_.emplace_back(reinterpret_cast<const char*>(data), size);
        if (script_.empty()) return SendOutcome::sent;
        const SendOutcome o = script_.front();
        script_.pop_front();
        return o;
    }
    oscpkt::Endpoint local() const override { return local_; }

private:
    std::vector<std::string>& log_;
    std::deque<SendOutcome> script_;
    oscpkt::Endpoint local_;
};

tap::Destination destination(const std::string& text) {
    std::string error;
    const auto d = tap::parseDestination(text, error);
    EXPECT_TRUE(d.has_value()) << error;
    return *d;
}

// A datagram that is not the bridge's bundle, told apart by its text.
void junk(tap::Forwarder& f, const std::string& text, std::int64_t nowNs, std::uint16_t port = 50000) {
    f.onDatagram(reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, kBridge, port, nowNs);
}

struct Fixture {
    explicit Fixture(std::vector<std::string> to) {
        std::vector<tap::Destination> ds;
        for (const std::string& t : to) ds.push_back(destination(t));
        forwarder = std::make_unique<tap::Forwarder>(ds);
        logs.resize(to.size());
    }
    void connect(std::size_t i, std::deque<SendOutcome> script = {}, oscpkt::Endpoint local = {0x7F000001, 40000}) {
        forwarder->outputs()[i].connect(std::make_unique<ScriptedLink>(logs[i], std::move(script), local));
    }
    std::unique_ptr<tap::Forwarder> forwarder;
    std::vector<std::vector<std::string>> logs;
};

TEST(Forwarder, RawTakesEveryDatagramAsItCameShapedOnesOnlyBundles) {
    Fixture f({"7100", "7101/float"});
    f.connect(0);
    f.connect(1);
    junk(*f.forwarder, "not a bundle", 0);
    junk(*f.forwarder, std::string("\0\x01\xff", 3), 4 * kMs);
    EXPECT_EQ(f.logs[0], (std::vector<std::string>{"not a bundle", std::string("\0\x01\xff", 3)}));
    EXPECT_TRUE(f.logs[1].empty());
}

// 100 a second: slots 10 ms apart, the stream every 4 ms or so. The tap
// wakes for each arrival and for each slot of a destination that holds one
// (nextHeldSlotNs), as its loop does.
TEST(Forwarder, ACapSlotBetweenTwoArrivalsSendsTheNewestWhenItComes) {
    Fixture f({"7100@100"});
    f.connect(0);
    tap::Forwarder& fw = *f.forwarder;
    const struct {
        std::int64_t at;
        const char* text;  // null: nothing arrives, the slot's wake-up
    } events[] = {{0, "a"},  {4, "b"},  {8, "c"},  {10, nullptr}, {12, "d"},
                  {16, "e"}, {19, "f"}, {20, nullptr}, {24, "g"}};
    for (const auto& e : events) {
        if (e.text != nullptr) junk(fw, e.text, e.at * kMs);
        fw.onQueueEmpty(e.at * kMs);
        if (e.text == nullptr) {
            EXPECT_EQ(fw.nextHeldSlotNs(), 0) << "nothing held after the slot at " << e.at;
        }
    }
    EXPECT_EQ(fw.nextHeldSlotNs(), 30 * kMs);  // g waits for its slot
    // The slot at 10 ms falls between c (8) and d (12): c goes then, the
    // newest of b and c, not d on the next arrival. The grid stays at 20.
    EXPECT_EQ(f.logs[0], (std::vector<std::string>{"a", "c", "f"}));
}

TEST(Forwarder, AfterABacklogTheCapSendsTheNewestOfIt) {
    Fixture f({"7100@60", "7101"});
    f.connect(0);
    f.connect(1);
    tap::Forwarder& fw = *f.forwarder;
    junk(fw, "first", 0);
    fw.onQueueEmpty(0);
    // The tap was held up for 100 ms: 25 datagrams wait in the socket and
    // are read back to back.
    std::vector<std::string> backlog;
    for (int i = 0; i < 25; ++i) {
        backlog.push_back("queued " + std::to_string(i));
        junk(fw, backlog.back(), 100 * kMs);
    }
    fw.onQueueEmpty(100 * kMs);
    EXPECT_EQ(f.logs[0], (std::vector<std::string>{"first", "queued 24"}));
    backlog.insert(backlog.begin(), "first");
    EXPECT_EQ(f.logs[1], backlog);  // uncapped: every one, in order
}

TEST(Forwarder, ADestinationThatFailsRecoversAndFailsIsCountedPerDatagram) {
    Fixture f({"7100", "7101"});
    f.connect(0, {SendOutcome::refused, SendOutcome::refused, SendOutcome::sent, SendOutcome::sent,
                  SendOutcome::dropped, SendOutcome::refused});
    f.connect(1, {SendOutcome::refused, SendOutcome::refused, SendOutcome::refused, SendOutcome::sent,
                  SendOutcome::refused, SendOutcome::refused});
    for (int i = 0; i < 6; ++i) junk(*f.forwarder, "x" + std::to_string(i), i * 4 * kMs);
    // Every datagram is tried at each destination, whatever became of the last.
    EXPECT_EQ(f.logs[0].size(), 6u);
    const tap::TargetCounts& a = f.forwarder->outputs()[0].counts();
    EXPECT_EQ(a.sent, 2u);
    EXPECT_EQ(a.refused, 3u);
    EXPECT_EQ(a.dropped, 1u);
    const tap::TargetCounts& b = f.forwarder->outputs()[1].counts();
    EXPECT_EQ(b.sent, 1u);
    EXPECT_EQ(b.refused, 5u);
    // Datagrams 2 and 3 were taken somewhere: forwarded counts datagrams,
    // not sends (3 sends in all).
    EXPECT_EQ(f.forwarder->counts().forwarded, 2u);
}

TEST(Forwarder, AHeldDatagramCountsOnceHoweverManyTakeIt) {
    // Two capped destinations whose slots differ: both send "one", at 0
    // and at 10 ms; it is one datagram forwarded.
    Fixture f({"7101@200", "7102@100"});
    f.connect(0);
    f.connect(1);
    junk(*f.forwarder, "one", 0);
    f.forwarder->onQueueEmpty(0);
    EXPECT_EQ(f.forwarder->counts().forwarded, 1u);
    f.forwarder->onQueueEmpty(1 * kMs);  // nothing new to send
    EXPECT_EQ(f.logs[0].size(), 1u);
    junk(*f.forwarder, "two", 6 * kMs);
    f.forwarder->onQueueEmpty(6 * kMs);
    f.forwarder->onQueueEmpty(10 * kMs);
    EXPECT_EQ(f.logs[0], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(f.logs[1], (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(f.forwarder->counts().forwarded, 2u);
}

TEST(Forwarder, ADestinationNotYetConnectedIsPassedOver) {
    Fixture f({"7100", "7101"});
    f.connect(1);
    junk(*f.forwarder, "x", 0);
    EXPECT_TRUE(f.logs[0].empty());
    EXPECT_EQ(f.logs[1].size(), 1u);
}

TEST(Forwarder, TheTapsOwnOutputIsNeitherForwardedNorCountedAsTheStream) {
    Fixture f({"7100", "7101"});
    f.connect(0, {}, {0x7F000001, 40001});
    f.connect(1, {}, {0x7F000001, 40002});
    const std::string d = "echo";
    EXPECT_FALSE(f.forwarder->onDatagram(reinterpret_cast<const unsigned char*>(d.data()), d.size(), nullptr,
                                         0x7F000001, 40002, 0));
    // The same port from another address is somebody else.
    EXPECT_TRUE(f.forwarder->onDatagram(reinterpret_cast<const unsigned char*>(d.data()), d.size(), nullptr,
                                        0x7F000002, 40002, 0));
    EXPECT_EQ(f.forwarder->counts().looped, 1u);
    EXPECT_EQ(f.logs[0].size(), 1u);
    EXPECT_EQ(f.forwarder->counts().forwarded, 1u);
}

}  // namespace
