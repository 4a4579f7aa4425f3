/*
 * Receives control datagrams on a thread of its own, posts the actions read from them into the
 * maps' queue and counts refusals by kind. open binds the socket, start stores the queue and
 * begins the thread, and stop joins it. Each round of run waits for a datagram for a bounded time,
 * takes it if one came, then gathers what the maps refused of earlier posts. The counters are
 * atomic because status reads them from another thread, while lastSaid_ and mapsRefusedSeen_ are
 * the port thread's once it runs.
 */
#include "control/port.hpp"

#include <vector>

#include "feature/say.hpp"
#include "feature/stream_stats.hpp"
#include "osc/udp_sender.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/thread_name.hpp"

namespace control {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
// How long a wait for a datagram lasts before the thread looks whether it
// is to end, and whether the maps refused what it posted.
constexpr std::int64_t kWaitNs = 100000000;

std::string from(const oscpkt::Datagram& d) {
    return tap::ipv4Text(d.sourceAddress) + ":" + std::to_string(d.sourcePort);
}

std::string unreadable(const oscpkt::Datagram& d, const std::string& why) {
    return "a datagram from " + from(d) + " that does not read as control messages (" + why + ")";
}

}  // namespace

bool ControlPort::open(const std::string& host, int port, std::string& error) {
    if (!socket_.open(host, port, error)) return false;
    where_ = host + ":" + std::to_string(port);
    return true;
}

bool ControlPort::receives(const oscpkt::Endpoint& to) const {
    if (to.port != socket_.boundPort()) return false;
    if (socket_.boundAddress() == 0) return oscpkt::isLocalAddress(to.address);
    return to.address == socket_.boundAddress();
}

void ControlPort::start(map::Actions& actions, tap::Say say) {
    actions_ = &actions;
    say_ = std::move(say);
    // Taken before the thread exists, so it needs no lock, and refusals from before the start are
    // not counted as new.
    mapsRefusedSeen_ = actions.refusedFromControl();
    platform::StopSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

void ControlPort::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void ControlPort::run() {
    platform::nameThisThread("tap control");
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), and allocated once for the
    // whole run.
    std::vector<unsigned char> buffer(65536);
    while (!stopping_.load() && !platform::stopRequested()) {
        oscpkt::Datagram d;
        const oscpkt::ReceiveResult r = socket_.receive(buffer.data(), buffer.size(), kWaitNs, d);
        const std::int64_t now = platform::monotonicNs();
        if (r == oscpkt::ReceiveResult::datagram) take(buffer.data(), d, now);
        // Ends the thread for good rather than spinning on a socket that keeps failing. Counts
        // stay readable through status, and stop still has a thread to join.
        if (r == oscpkt::ReceiveResult::failed) {
            say_(tap::line("control port: receiving failed; the control port is closed"));
            return;
        }
        // Done after a wait without a datagram too: the maps refuse later than the post, and the
        // refusal would otherwise stay unsaid until the next datagram came.
        noticeRefusedByMaps(now);
    }
}

void ControlPort::take(const unsigned char* data, const oscpkt::Datagram& d, std::int64_t nowNs) {
    // A cut-off datagram is never read, so no action from its intact part is posted; it counts as
    // one junk refusal.
    if (d.truncated) {
        refused_[static_cast<std::size_t>(Refusal::junk)].fetch_add(1);
        sayAtMostEverySecond(Refusal::junk, unreadable(d, "too long"), nowNs);
        return;
    }
    const Reading r = readDatagram(data, d.size);
    for (std::size_t i = 0; i < r.actionCount; ++i) {
        map::Action a = r.actions[i];
        // Marked before it is posted, so that the maps can tell this port's actions from those of
        // the keys, which set no such mark.
        a.from = map::Action::From::control;
        // A post that finds no room is counted and not tried again, so the thread goes straight on
        // to the next datagram.
        if (actions_->post(a))
            posted_.fetch_add(1);
        else
            dropped_.fetch_add(1);
    }
    for (std::size_t k = 0; k < kRefusalKinds; ++k)
        if (r.refused[k] > 0) refused_[k].fetch_add(r.refused[k]);
    // One datagram gets at most one line, and junk goes first. Every kind has been counted above,
    // whether or not it is said.
    if (r.refused[static_cast<std::size_t>(Refusal::junk)] > 0) {
        const std::string why = "not OSC, or over " + std::to_string(kMostMessages) + " messages";
        sayAtMostEverySecond(Refusal::junk, unreadable(d, why), nowNs);
    } else if (r.firstRefusedAddress != nullptr) {
        // The address points into the receive buffer and comes with a size, so it is copied by
        // length before it is joined to other text.
        const std::string address(r.firstRefusedAddress, r.firstRefusedSize);
        const std::string why = r.firstRefusal == Refusal::unknownAddress
                                    ? std::string("unknown address; it takes ") + knownAddresses()
                                    : std::string(refusalText(r.firstRefusal)) + ", see docs/tap.md";
        sayAtMostEverySecond(r.firstRefusal, address + " from " + from(d) + " (" + why + ")", nowNs);
    }
}

// The maps refuse, between two bundles, an action on a map or rule that
// is not there; what they refused of this port's since the last look is
// counted, and the first said with the name that is wrong.
void ControlPort::noticeRefusedByMaps(std::int64_t nowNs) {
    // Read before the entries are taken out; what is refused meanwhile shows up in the total at
    // the next look. With 5 seen and 8 now, 3 are added below.
    const std::uint64_t refused = actions_->refusedFromControl();
    map::RefusedAction r;
    bool said = false;
    while (actions_->takeRefusedFromControl(r)) {
        // Goes on emptying after the first is said, so that old refusals are not left to be said
        // at a later look.
        if (said) continue;
        said = true;
        const char* address = r.action.kind == map::Action::Kind::solo   ? "/solo"
                              : r.action.kind == map::Action::Kind::mute ? "/mute"
                              : r.action.kind == map::Action::Kind::recenter ? "/recenter"
                                                                             : "/learn";
        sayAtMostEverySecond(Refusal::unknownRule, std::string(address) + ": " + map::refusedWords(r), nowNs);
    }
    if (refused == mapsRefusedSeen_) return;
    refused_[static_cast<std::size_t>(Refusal::unknownRule)].fetch_add(refused - mapsRefusedSeen_);
    mapsRefusedSeen_ = refused;
}

void ControlPort::sayAtMostEverySecond(Refusal why, const std::string& text, std::int64_t nowNs) {
    std::int64_t& last = lastSaid_[static_cast<std::size_t>(why)];
    // Zero means this kind was never said. After a line at 10.0 s, one of the same kind at 10.4 s
    // is silent and one at 11.0 s is said; other kinds have their own clock.
    if (last != 0 && nowNs - last < kSecondNs) return;
    last = nowNs;
    say_(tap::line("control port: refused " + text));
}

std::string ControlPort::status() const {
    std::uint64_t refused = 0;
    std::string kinds;
    for (std::size_t k = 0; k < kRefusalKinds; ++k) {
        // Each counter is loaded once and used for both the sum and its own words, so the parts in
        // brackets add up to the total even while the port thread counts on.
        const std::uint64_t n = refused_[k].load(std::memory_order_relaxed);
        refused += n;
        if (n == 0) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(n) + " " + refusalText(static_cast<Refusal>(k));
    }
    // What the maps refused was posted first: it is not counted as taken.
    const std::uint64_t byMaps =
        refused_[static_cast<std::size_t>(Refusal::unknownRule)].load(std::memory_order_relaxed);
    // Loaded at another moment than byMaps, and both are unsigned, so the subtraction is guarded
    // against going below zero. 10 posted with 3 refused by the maps reads as 7 taken.
    const std::uint64_t posted = posted_.load(std::memory_order_relaxed);
    std::string s = "control " + where_ + ": " + std::to_string(posted > byMaps ? posted - byMaps : 0) + " taken, " +
                    std::to_string(refused) + " refused";
    if (!kinds.empty()) s += " (" + kinds + ")";
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped > 0) s += ", " + std::to_string(dropped) + " dropped (the maps' queue was full)";
    return s;
}

}  // namespace control
