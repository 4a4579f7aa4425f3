#include "tap/loop.hpp"

#include <algorithm>

#include "clock.hpp"
#include "common/exit_codes.hpp"
#include "common/words.hpp"
#include "stop.hpp"
#include "terminal.hpp"

namespace tap {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kRedrawNs = 100000000;
// Datagrams taken back to back before the rest of the loop gets its turn,
// so a sender faster than the tap cannot starve the caps, the view and the
// reconnections.
constexpr int kMostAtOnce = 64;

}  // namespace

std::string destinationText(const Target& t) {
    const TargetCounts& c = t.counts();
    return destinationLine(t.where().text, t.connected(), c.sent, c.refused, c.dropped);
}

Tap::Tap(LoopParts parts) : p_(std::move(parts)), notFoundSaid_(p_.forwarder.outputs().size(), false) {}

int Tap::run(oscpkt::UdpListener& listener) {
    std::vector<unsigned char> buffer(65536);
    const platform::OwnThreadWaits waits;
    waits_ = &waits;
    hold_.waitsMeasured = waits.measured();
    p_.forwarder.timeSends(platform::monotonicNs);
    std::int64_t nextRedraw = platform::monotonicNs(), nextSecond = nextRedraw + kSecondNs;
    if (p_.view) p_.console.show("\x1b[?25l\x1b[2J");
    while (!platform::stopRequested()) {
        const std::int64_t now = platform::monotonicNs();
        std::int64_t timerDue = p_.view && nextRedraw < nextSecond ? nextRedraw : nextSecond;
        const std::int64_t held = p_.forwarder.nextHeldSlotNs();
        if (held != 0 && held < timerDue) timerDue = held;
        if (p_.service != nullptr && p_.service->dueNs() < timerDue) timerDue = p_.service->dueNs();
#ifdef _WIN32
        // Winsock's waits are too coarse to aim at the next bundle.
        const std::int64_t wait = timerDue - now;
        const WaitPlan plan{wait < 0 ? 0 : (wait > kRedrawNs ? kRedrawNs : wait), 0};
#else
        const WaitPlan plan = planWait(now, clock_.expectedNs(), timerDue);
#endif
        oscpkt::Datagram d;
        // What the machine kept this thread waiting from here on is its
        // share of the next datagrams' holds; every sleep but the wait's is
        // a wait the tap must not have.
        if (hold_.waitsMeasured) runQueue_.note(platform::monotonicNs(), waits.runQueueNs());
        oscpkt::ReceiveResult r = listener.receive(buffer.data(), buffer.size(), plan.sleepNs, d);
        while (r == oscpkt::ReceiveResult::timeout && plan.spinUntilNs != 0 && !platform::stopRequested() &&
               platform::monotonicNs() < plan.spinUntilNs)
            r = listener.receive(buffer.data(), buffer.size(), 0, d);
        const std::uint64_t sleptBefore = waits.voluntarySwitches();
        if (r == oscpkt::ReceiveResult::datagram) {
            handle(buffer.data(), d);
            // Catch-up bursts and a backlog come back to back: take what
            // is queued, then let capped destinations send the newest of it.
            for (int n = 1; n < kMostAtOnce && !platform::stopRequested() &&
                            listener.receive(buffer.data(), buffer.size(), 0, d) == oscpkt::ReceiveResult::datagram;
                 ++n)
                handle(buffer.data(), d);
        } else if (r == oscpkt::ReceiveResult::failed) {
            p_.console.say(line("receiving failed"));
            return common::kExitFailure;
        }
        p_.forwarder.onQueueEmpty(platform::monotonicNs());
        takeConnections();
        if (p_.control != nullptr) p_.control->onLoop();
        const std::int64_t after = platform::monotonicNs();
        if (p_.service != nullptr) p_.service->onLoop(after);
        if (p_.view && after >= nextRedraw) {
            p_.console.show(renderView(stats_, platform::wallClockNs(), p_.listening, actions(),
                                       platform::terminalColumns(stdout)));
            nextRedraw = after + kRedrawNs;
        }
        if (after >= nextSecond) {
            everySecond();
            nextSecond += kSecondNs;
            if (nextSecond < after) nextSecond = after + kSecondNs;
        }
        hold_.sleptOutsideWait += waits.voluntarySwitches() - sleptBefore;
    }
    const platform::ThreadWaits end = waits.read();
    hold_.runQueueNs = end.runQueueNs;
    hold_.involuntarySwitches = end.involuntarySwitches;
    waits_ = nullptr;
    if (p_.view) p_.console.show("\x1b[?25h\n");
    return common::kExitOk;
}

void Tap::handle(const unsigned char* data, const oscpkt::Datagram& d) {
    const std::int64_t nowMono = platform::monotonicNs();
    const std::int64_t arrival = arrivalOnMonotonic(d.receivedNs, platform::wallClockNs(), nowMono);
    Sample sample;
    const bool isBundle = !d.truncated && decodeSample(data, d.size, sample);
    const Sample* s = isBundle ? &sample : nullptr;
    if (!p_.forwarder.onDatagram(data, d.size, s, d.sourceAddress, d.sourcePort, arrival)) {
        if (!loopReported_) {
            p_.console.say(line("datagrams from this tap's own output to " + ownOutputNamed(d) +
                                " come back to it; they are not forwarded or recorded"));
            loopReported_ = true;
        }
        return;
    }
    const DatagramHold h = held(arrival);
    // After the destinations: the web side never delays them.
    if (p_.web != nullptr) p_.web->offer(data, d, h);
    if (p_.oscquery != nullptr) p_.oscquery->offer(data, d);
    if (p_.maps != nullptr && isBundle) p_.maps->onBundle(sample, arrival);
    clock_.onArrival(arrival);
    stats_.add(d.receivedNs, d.sourceAddress, d.sourcePort, isBundle, s);
    if (p_.recorder != nullptr) {
        common::pcap::UdpPacket packet;
        packet.timeNs = d.receivedNs;
        packet.sourceAddress = d.sourceAddress;
        packet.sourcePort = d.sourcePort;
        packet.destinationAddress = d.destinationAddress;
        packet.destinationPort = p_.listenPort;
        packet.payload = data;
        packet.size = d.size;
        p_.recorder->push(packet);
    }
}

DatagramHold Tap::held(std::int64_t receivedNs) {
    DatagramHold h;
    const std::size_t sends = p_.forwarder.lastHoldCount();
    for (std::size_t i = 0; i < sends; ++i)
        if (p_.forwarder.lastHoldsNs()[i] > h.holdNs) h.holdNs = p_.forwarder.lastHoldsNs()[i];
    h.waitsMeasured = hold_.waitsMeasured;
    if (h.holdNs >= 0) {
        const std::int64_t share = h.waitsMeasured ? waits_->runQueueNs() - runQueue_.before(receivedNs) : 0;
        h.ownHoldNs = h.holdNs - std::min(h.holdNs, std::max<std::int64_t>(share, 0));
    }
    h.runQueueNs = hold_.runQueueNs;
    h.involuntarySwitches = hold_.involuntarySwitches;
    h.sleptOutsideWait = hold_.sleptOutsideWait;
    addHold(hold_, h);
    return h;
}

std::vector<std::string> Tap::actions() const {
    std::vector<std::string> lines;
    // First, where the eye goes after a save: the map's last reload.
    if (p_.maps != nullptr)
        for (std::string& l : p_.maps->reloads()) lines.push_back("map " + std::move(l));
    for (const Target& t : p_.forwarder.outputs()) lines.push_back(destinationText(t));
    if (p_.recorder != nullptr)
        lines.push_back(std::string(p_.recorder->failed() ? "recording stopped: " : "recording: ") +
                        std::to_string(p_.recorder->recorded()) + " recorded, " +
                        std::to_string(p_.recorder->lost()) + " not recorded");
    if (p_.web != nullptr) lines.push_back(p_.web->status());
    if (p_.maps != nullptr)
        for (std::string& l : p_.maps->status()) lines.push_back(std::move(l));
    if (p_.control != nullptr)
        for (std::string& l : p_.control->viewLines()) lines.push_back(std::move(l));
    return lines;
}

std::string Tap::ownOutputNamed(const oscpkt::Datagram& d) const {
    for (const Target& t : p_.forwarder.outputs()) {
        const common::DatagramLink* link = t.link();
        if (link != nullptr && link->local().address == d.sourceAddress && link->local().port == d.sourcePort)
            return t.where().text;
    }
    return "?";
}

void Tap::takeConnections() {
    using Outcome = common::Connection::Outcome;
    for (Connector::Result& r : p_.connector.collect()) {
        Target& t = p_.forwarder.outputs()[r.index];
        common::Connection& c = r.connection;
        if (c.outcome == Outcome::connected) {
            t.connect(std::move(c.link));
            p_.console.say(line(t.where().text + ": sending there now"));
        } else if (c.outcome != Outcome::later && !notFoundSaid_[r.index]) {
            // Too late to end the start; the name may yet come to exist.
            p_.console.say(line(t.where().text + ": " + c.why + "; trying again every second"));
            notFoundSaid_[r.index] = true;
        }
    }
}

void Tap::everySecond() {
    const platform::ThreadWaits w = waits_->read();
    hold_.runQueueNs = w.runQueueNs;
    hold_.involuntarySwitches = w.involuntarySwitches;
    std::vector<Target>& targets = p_.forwarder.outputs();
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (!targets[i].connected()) p_.connector.request(i, targets[i].where().host, targets[i].where().port);
    if (p_.recorder != nullptr && p_.recorder->failed() && !recordingReported_) {
        p_.console.say(line("recording stopped: " + p_.recorder->error() + "; forwarding goes on"));
        recordingReported_ = true;
    }
    if (p_.summary) p_.console.show(summaryLine(stats_, platform::wallClockNs()));
    if (p_.service != nullptr)
        p_.service->status(serviceStatus(stats_, targets, p_.forwarder.counts(), platform::wallClockNs()));
}

std::string closingLines(const Tap& tap, const LoopParts& parts, std::uint64_t recorded) {
    const ForwardCounts& counts = parts.forwarder.counts();
    std::string done = std::to_string(counts.forwarded) + " forwarded";
    // A tap with maps alone forwards nothing: what it did is what its maps sent.
    if (parts.forwarder.outputs().empty() && parts.maps != nullptr) {
        const MapSide::Sent sent = parts.maps->sent();
        done = common::counted(sent.datagrams, "datagram") +
               (sent.midi ? " and " + common::counted(sent.midiMessages, "MIDI message") : "") + " sent by the maps";
    }
    std::string summary = std::to_string(tap.stats().received()) + " received, " + done + ", " +
                          std::to_string(recorded) + " recorded, " + std::to_string(tap.stats().malformed()) +
                          " malformed";
    if (parts.recorder != nullptr && parts.recorder->lost() > 0)
        summary += ", " + std::to_string(parts.recorder->lost()) + " not recorded";
    if (counts.looped > 0) summary += ", " + std::to_string(counts.looped) + " looped";
    if (parts.web != nullptr && parts.web->dropped() > 0)
        summary += ", " + std::to_string(parts.web->dropped()) + " not handed to the web (it did not keep up)";
    if (parts.oscquery != nullptr) summary += parts.oscquery->summary();
    std::string closing = line(summary);
    for (const Target& t : parts.forwarder.outputs()) closing += line(destinationText(t));
    closing += line("forwarding: " + holdText(tap.hold(), platform::threadWaitsMissing()));
    if (parts.maps != nullptr)
        for (const std::string& l : parts.maps->status()) closing += line(l);
    if (parts.control != nullptr && !parts.control->status().empty()) closing += line(parts.control->status());
    return closing;
}

}  // namespace tap
