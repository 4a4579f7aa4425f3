/*
 * Runs the forwarding thread: each pass waits for a datagram or the nearest deadline, takes what
 * is queued, then does the timed work. A datagram goes through handle() to the forwarder first and
 * after that to the features, the statistics and the recorder, so the later steps cannot delay
 * what is sent at once. Once a second the loop asks for links still missing, and a later pass
 * picks up the answers. The hold figures gathered on the way end up in the closing lines.
 */
#include "tap/loop.hpp"

#include <algorithm>

#include "common/exit_codes.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/realtime.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/terminal.hpp"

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

// p_ is declared before notFoundSaid_, so it is already filled when the outputs are counted;
// swapping the two in the class would break this. The flags are sized once, one per destination,
// so the outputs must not grow afterwards.
ForwardingLoop::ForwardingLoop(LoopParts parts) : p_(std::move(parts)), notFoundSaid_(p_.forwarder.outputs().size(), false) {}

int ForwardingLoop::run(Intake& intake) {
    // Before the figures: the thread as it will run. Threads started from
    // here on (the resolver's) begin at normal priority.
    const platform::RealtimeThread realtime(p_.realtime);
    scheduling_[0] = realtime.text();
    scheduling_[1] = realtime.givenUpText();
    const platform::OwnThreadWaits waits;
    waits_ = &waits;
    intake_ = &intake;
    hold_.waitsMeasured = waits.measured();
    hold_.scheduling = scheduling_[0].c_str();
    std::int64_t nextRedraw = platform::monotonicNs(), nextSecond = nextRedraw + kSecondNs;
    // Starting points for the differences in readMachine(): sleeps from before the loop must not
    // count as sleeps outside the wait.
    sleepsRead_ = waits.read().voluntarySwitches;
    waitsRead_ = intake.waits();
    readMachine(nextRedraw);
    p_.forwarder.timeSends(platform::monotonicNs);
    if (p_.view) p_.console.show("\x1b[?25l\x1b[2J");
    while (!platform::stopRequested()) {
        const std::int64_t now = platform::monotonicNs();
        // The nearest deadline sets the wait. With the second due in 400 ms, a redraw in 40 ms and
        // a held slot in 15 ms, it aims at 15 ms; a held slot of 0 means there is none.
        std::int64_t timerDue = p_.view && nextRedraw < nextSecond ? nextRedraw : nextSecond;
        const std::int64_t held = p_.forwarder.nextHeldSlotNs();
        if (held != 0 && held < timerDue) timerDue = held;
        if (p_.service != nullptr && p_.service->dueNs() < timerDue) timerDue = p_.service->dueNs();
#ifdef _WIN32
        // Winsock's waits are too coarse to aim at anything finer.
        const std::int64_t wait = std::min(sleepFor(now, timerDue), kRedrawNs);
#else
        const std::int64_t wait = sleepFor(now, timerDue);
#endif
        int n = intake.take(wait);
        // Catch-up bursts and a backlog come back to back: take what is
        // queued, then let capped destinations send the newest of it.
        for (int taken = 0; n > 0;) {
            for (int i = 0; i < n; ++i) handle(intake.data(i), intake.datagram(i));
            taken += n;
            // A batch short of 16 is taken to mean the queue has run dry. Full ones add up to 16,
            // 32, 48, 64, and the fourth ends the turn even with more queued. A failure of take(0)
            // leaves the loop through n > 0 and is dealt with below.
            if (n < Intake::kBatch || taken >= kMostAtOnce || platform::stopRequested()) break;
            n = intake.take(0);
        }
        if (n < 0) {
            p_.console.say(line("receiving failed"));
            return common::kExitFailure;
        }
        p_.forwarder.onQueueEmpty(platform::monotonicNs());
        takeConnections();
        for (Feature* f : p_.features) f->onLoop();
        const std::int64_t after = platform::monotonicNs();
        if (p_.service != nullptr) p_.service->onLoop(after);
        if (p_.view && after >= nextRedraw) {
            p_.console.show(renderView(stats_, platform::wallClockNs(), p_.listening, actions(),
                                       platform::terminalColumns(stdout)));
            nextRedraw = after + kRedrawNs;
        }
        if (after >= nextSecond) {
            everySecond();
            // Stepping from the old deadline keeps the rhythm: due at 10.0 s and run at 10.3, the
            // next is 11.0. Run at 12.5, 11.0 is already past, so it becomes 13.5 instead of a
            // string of late calls.
            nextSecond += kSecondNs;
            if (nextSecond < after) nextSecond = after + kSecondNs;
        }
        if (!givenUp_ && p_.realtime && !realtime.granted() && scheduling_[1] != scheduling_[0]) {
            // Latches: the message comes once, and scheduling() gives the second text from here
            // on.
            givenUp_ = true;
            hold_.scheduling = scheduling_[1].c_str();
            p_.console.say(line("forwarding thread: " + scheduling_[1]));
        }
    }
    readMachine(platform::monotonicNs());
    waits_ = nullptr;
    intake_ = nullptr;
    if (p_.view) p_.console.show("\x1b[?25h\n");
    return common::kExitOk;
}

void ForwardingLoop::readMachine(std::int64_t nowNs) {
    const platform::ThreadWaits w = waits_->read();
    if (!w.measured) return;
    runQueue_.note(nowNs, w.runQueueNs);
    hold_.runQueueNs = w.runQueueNs;
    hold_.involuntarySwitches = w.involuntarySwitches;
    // Each wait sleeps at most once: sleeps beyond the waits were elsewhere.
    const std::uint64_t sleeps = w.voluntarySwitches - sleepsRead_, waited = intake_->waits() - waitsRead_;
    // The counters keep running up, so differences are compared. 12 sleeps against 9 waits add 3;
    // 5 against 9 add nothing, as a wait that finds a datagram ready need not sleep. The test also
    // keeps the unsigned subtraction from wrapping.
    if (sleeps > waited) hold_.sleptOutsideWait += sleeps - waited;
    sleepsRead_ = w.voluntarySwitches;
    waitsRead_ = intake_->waits();
}

// Forwards one datagram, then accounts for it. One that is truncated or does not decode still goes
// to the forwarder, with a null sample. One the forwarder turns away as the tap's own output stops
// there and reaches neither the features, the statistics nor the recorder.
void ForwardingLoop::handle(const unsigned char* data, const oscpkt::Datagram& d) {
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
    // Must come before the next onDatagram(): the forwarder gives the holds of its last datagram,
    // and they are read here.
    const DatagramHold h = held(arrival);
    // After the destinations: the features never delay them.
    const Received r{data, d, h, s, arrival};
    for (Feature* f : p_.features) f->onDatagram(r);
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

// Takes the longest hold among the last datagram's sends and splits off the part spent in the run
// queue.
DatagramHold ForwardingLoop::held(std::int64_t receivedNs) {
    DatagramHold h;
    const std::size_t sends = p_.forwarder.lastHoldCount();
    for (std::size_t i = 0; i < sends; ++i)
        if (p_.forwarder.lastHoldsNs()[i] > h.holdNs) h.holdNs = p_.forwarder.lastHoldsNs()[i];
    h.waitsMeasured = hold_.waitsMeasured;
    if (h.holdNs >= 0) {
        std::int64_t share = 0;
        // Shorter holds skip the extra reading and count wholly as the thread's own.
        if (h.waitsMeasured && h.holdNs >= kLongHoldNs) {
            const std::int64_t before = runQueue_.before(receivedNs);
            readMachine(platform::monotonicNs());
            share = hold_.runQueueNs - before;
        }
        // The share is kept between 0 and the hold: a hold of 5 ms with a share of 2 ms leaves 3
        // ms, and a share of 7 ms leaves 0, not -2.
        h.ownHoldNs = h.holdNs - std::min(h.holdNs, std::max<std::int64_t>(share, 0));
    }
    h.runQueueNs = hold_.runQueueNs;
    h.involuntarySwitches = hold_.involuntarySwitches;
    h.sleptOutsideWait = hold_.sleptOutsideWait;
    h.scheduling = hold_.scheduling;
    addHold(hold_, h);
    return h;
}

std::vector<std::string> ForwardingLoop::actions() const {
    std::vector<std::string> lines;
    // First, where the eye goes after a save: the map's last reload.
    for (const Feature* f : p_.features) f->viewFirstLines(lines);
    for (const Target& t : p_.forwarder.outputs()) lines.push_back(destinationText(t));
    lines.push_back("forwarding thread: " + scheduling());
    if (p_.recorder != nullptr)
        lines.push_back(std::string(p_.recorder->failed() ? "recording stopped: " : "recording: ") +
                        std::to_string(p_.recorder->recorded()) + " recorded, " +
                        std::to_string(p_.recorder->lost()) + " not recorded");
    for (const Feature* f : p_.features) f->viewLines(lines);
    return lines;
}

// Finds the destination whose link has the datagram's source as its local address and port;
// destinations without a link are passed over.
std::string ForwardingLoop::ownOutputNamed(const oscpkt::Datagram& d) const {
    for (const Target& t : p_.forwarder.outputs()) {
        const common::DatagramLink* link = t.link();
        if (link != nullptr && link->local().address == d.sourceAddress && link->local().port == d.sourcePort)
            return t.where().text;
    }
    return "?";
}

void ForwardingLoop::takeConnections() {
    using Outcome = common::Connection::Outcome;
    for (Connector::Result& r : p_.connector.collect()) {
        // The index is the one everySecond() hands to request(), so the order of the outputs must
        // not change while a request is under way.
        Target& t = p_.forwarder.outputs()[r.index];
        common::Connection& c = r.connection;
        // An outcome of later is passed over in silence, and a failure is told once per
        // destination; everySecond() goes on asking either way.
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

void ForwardingLoop::everySecond() {
    readMachine(platform::monotonicNs());
    std::vector<Target>& targets = p_.forwarder.outputs();
    // Asks again for each destination without a link; takeConnections() collects the answers on a
    // later pass.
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

std::string closingLines(const ForwardingLoop& tap, const LoopParts& parts, std::uint64_t recorded) {
    const ForwardCounts& counts = parts.forwarder.counts();
    std::string done = std::to_string(counts.forwarded) + " forwarded";
    // A tap without destinations forwards nothing: what it did is what its features did.
    if (parts.forwarder.outputs().empty())
        for (const Feature* f : parts.features)
            if (std::string instead = f->doneInstead(); !instead.empty()) {
                done = std::move(instead);
                break;
            }
    // Reads, say, "120 received, 118 forwarded, 0 recorded, 2 malformed"; losses and loops are
    // added when above zero.
    std::string summary = std::to_string(tap.stats().received()) + " received, " + done + ", " +
                          std::to_string(recorded) + " recorded, " + std::to_string(tap.stats().malformed()) +
                          " malformed";
    if (parts.recorder != nullptr && parts.recorder->lost() > 0)
        summary += ", " + std::to_string(parts.recorder->lost()) + " not recorded";
    if (counts.looped > 0) summary += ", " + std::to_string(counts.looped) + " looped";
    for (const Feature* f : parts.features) summary += f->summary();
    std::string closing = line(summary);
    for (const Target& t : parts.forwarder.outputs()) closing += line(destinationText(t));
    closing += line("forwarding thread: " + tap.scheduling());
    closing += line("forwarding: " + holdText(tap.hold(), platform::threadWaitsMissing()));
    std::vector<std::string> lines;
    for (const Feature* f : parts.features) f->closingLines(lines);
    for (const std::string& l : lines) closing += line(l);
    return closing;
}

}  // namespace tap
