#include "midi/output.hpp"
#include "platform/system/realtime.hpp"
#include "platform/system/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace midi {
namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool testBit(const std::uint64_t (&bits)[16][2], int channel, int note) {
    return (bits[channel][note >> 6] >> (note & 63)) & 1u;
}
void setBit(std::uint64_t (&bits)[16][2], int channel, int note, bool on) {
    const std::uint64_t mask = std::uint64_t{1} << (note & 63);
    if (on)
        bits[channel][note >> 6] |= mask;
    else
        bits[channel][note >> 6] &= ~mask;
}

// The last bucket of the latencies holds everything from its start on.
constexpr int kHandedBuckets = 10001;

// A latency in words: past the buckets it is a bound, not a figure.
std::string handedWords(int us) {
    if (us >= kHandedBuckets - 1) return "> " + std::to_string((kHandedBuckets - 1) / 1000) + " ms";
    return std::to_string(us) + " us";
}

// Without a message to wait for, the thread still looks at the port this
// often, to see a lost port and to retry on time.
constexpr std::int64_t kIdleLookNs = 50000000;

// A receiver's port may be there, and connected to, before its program
// runs (a JACK client registers its ports, then activates): what is sent
// to it in between is lost. The note-offs owed to a receiver that comes
// back wait this long after the connection, and what follows them waits
// with them, so that they cannot switch off a note struck since. A JACK
// client on a busy machine may take a few of its cycles to start.
constexpr std::int64_t kSettleNs = 250000000;

}  // namespace

PortWriter::PortWriter(PortSettings settings, PortMaker makePort, Say say, std::int64_t retryNs)
    : settings_(std::move(settings)),
      makePort_(std::move(makePort)),
      say_(std::move(say)),
      retryNs_(retryNs),
      name_(settings_.name) {}

PortWriter::PortWriter(PortSettings settings)
    : PortWriter(settings, [api = settings.api](std::string& why) { return systemPort(api, why); },
             [](const std::string& line) { std::fprintf(stderr, "trackosc-tap: %s\n", line.c_str()); }) {}

PortWriter::~PortWriter() { stop(); }

void PortWriter::start() {
    if (thread_.joinable()) return;
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
}

void PortWriter::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake_.ring();
    thread_.join();
}

bool PortWriter::push(const Message& m, std::int64_t arrivalNs) {
    if (!queue_.push({m, arrivalNs})) {
        queueDropped_.store(queueDropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return false;
    }
    // A thread that waits is woken; one that is busy finds the message by itself.
    if (sleeping_.load()) wake_.ring();
    return true;
}

PortCounts PortWriter::counts() const {
    PortCounts c;
    c.sent = sent_.load(std::memory_order_relaxed);
    c.dropped = queueDropped_.load(std::memory_order_relaxed) + portDropped_.load(std::memory_order_relaxed);
    return c;
}

std::string PortWriter::status() const {
    const PortCounts c = counts();
    std::string api = settings_.api.empty() ? std::string() : " (" + settings_.api + ")";
    return "MIDI " + name_.get() + api + ": " + state_.get() + ", " + std::to_string(c.sent) + " sent, " +
           std::to_string(c.dropped) + " dropped" + handedText_.get();
}

// The flag goes first: whoever reads the words and then the flag never
// sees "connected to X" beside a port that is not yet open.
void PortWriter::setState(const std::string& state, bool open) {
    open_.store(open, std::memory_order_release);
    state_.set(state);
}

bool PortWriter::tryOpen() {
    std::string why;
    std::unique_ptr<Port> port = makePort_(why);
    if (port) why = port->open(settings_);
    if (port && why.empty()) {
        port_ = std::move(port);
        const std::string real = port_->name();
        if (!real.empty()) name_.set(real);
        setState("open", true);  // until tryLink finds what it is to connect to missing
        // Said when it ends a fault that was said; a port that was never
        // open is not open "again".
        if (!lastSaid_.empty()) say_("MIDI " + name_.get() + ": " + (wasOpen_ ? "open again" : "open"));
        lastSaid_.clear();
        const bool again = wasOpen_;
        wasOpen_ = true;
        linked_ = Link::none;
        greeted_ = false;
        tryLink();
        // A port opened again is a new port to its receivers: the
        // parameters selected on the one lost go again.
        if (again && !greeted_) greet();
        // Owed to the receiver: sent once it is connected (tryLink, run),
        // not into a port nobody hears yet; at once where there is nothing
        // to connect to.
        if (silenceOwed_ && linked_ == Link::none) silence();
        return true;
    }
    setState("waiting: " + why, false);
    // Once per fault, not once a second.
    if (why != lastSaid_) say_("MIDI " + name_.get() + ": " + why + "; trying again every second");
    lastSaid_ = why;
    return false;
}

void PortWriter::tryLink() {
    std::string why;
    const Link now = port_->link(why);
    if (now == linked_ && why == linkWhy_) return;
    const bool first = linked_ == Link::none;
    linked_ = now;
    linkWhy_ = why;
    if (now == Link::connected) {
        setState("connected to " + settings_.connect, true);
        if (!first) say_("MIDI " + name_.get() + ": connected to " + settings_.connect);
        if (!port_->greetsReceivers()) greet();
        if (silenceOwed_) settledNs_ = nowNs() + kSettleNs;
    } else if (now == Link::waiting) {
        // The port is there all the same: what is sent to it counts as sent.
        setState("waiting for " + settings_.connect + ": " + why, false);
        say_("MIDI " + name_.get() + ": waiting for " + settings_.connect + ": " + why +
             "; trying every second, or connect it by hand");
    }
}

void PortWriter::onLost() {
    port_->close();
    port_.reset();
    // What sounded may still sound in a receiver that outlived the port:
    // switched off once the port is back.
    for (auto& channel : sounding_)
        if (channel[0] | channel[1]) silenceOwed_ = true;
    const std::string why = "the port was lost";
    setState("waiting: " + why, false);
    say_("MIDI " + name_.get() + ": " + why + "; trying again every second");
    lastSaid_ = why;
}

void PortWriter::deliver(const Message& m) {
    const NoteEffect effect = noteEffect(m);
    const int channel = channelOf(m);
    const int note = m.size == 3 ? m.bytes[1] : 0;
    // A note switched off already (at a loss of the port) is not switched off twice.
    if (effect == NoteEffect::off && !testBit(sounding_, channel, note)) return;
    if (!port_) {
        portDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const Sent result = port_->send(m);
    if (result == Sent::ok) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        selection_.saw(m);
        channelsUsed_ = static_cast<std::uint16_t>(channelsUsed_ | (1u << channel));
        if (effect != NoteEffect::none) {
            setBit(sounding_, channel, note, effect == NoteEffect::on);
            setBit(owed_, channel, note, false);
        }
        return;
    }
    portDropped_.fetch_add(1, std::memory_order_relaxed);
    // A note-off that did not go out is owed: tried again until it does.
    if (effect == NoteEffect::off) setBit(owed_, channel, note, true);
    if (result == Sent::lost) onLost();
}

void PortWriter::retryOwedOffs() {
    for (int channel = 0; channel < 16 && port_; ++channel)
        for (int note = 0; note < 128 && port_; ++note)
            if (testBit(owed_, channel, note)) deliver(noteOff(channel, note));
}

void PortWriter::silence() {
    for (int channel = 0; channel < 16 && port_; ++channel)
        for (int note = 0; note < 128 && port_; ++note)
            if (testBit(sounding_, channel, note)) {
                setBit(owed_, channel, note, false);
                deliver(noteOff(channel, note));
                // Switched off or not, All Notes Off below covers it.
                setBit(sounding_, channel, note, false);
            }
    for (int channel = 0; channel < 16 && port_; ++channel)
        if (channelsUsed_ & (1u << channel)) deliver(controlChange(channel, kAllNotesOff, 0));
    silenceOwed_ = false;
}

// A receiver that connects has what it needs before the values that
// follow: the parameters selected on each channel. Sent as any message,
// and counted so; a selection the port refuses goes with the encoder's
// next one.
void PortWriter::greet() {
    greeted_ = true;
    const SelectionMemory known = selection_;
    known.replay([this](const Message& m) {
        deliver(m);
        return port_ != nullptr;
    });
}

bool PortWriter::settling() const { return silenceOwed_ && port_ && linked_ == Link::connected && nowNs() < settledNs_; }

void PortWriter::run() {
    platform::nameThisThread("tap midi");
    // It carries a synthesizer's timing as the forwarding thread carries
    // the stream's: under load a port at normal priority handed its
    // messages to the system p99 > 10 ms after the bundle, at real-time 2.4 ms.
    const platform::RealtimeThread realtime(platform::realtimeWanted());
    std::int64_t nextTry = 0, nextLink = 0;
    for (;;) {
        const bool stopping = stopping_.load();
        if (port_ && port_->lost()) {
            onLost();
            nextTry = nowNs() + retryNs_;
        }
        if (!port_ && nowNs() >= nextTry) {
            if (!tryOpen()) nextTry = nowNs() + retryNs_;
            nextLink = nowNs() + retryNs_;
        }
        if (port_ && nowNs() >= nextLink) {
            tryLink();
            nextLink = nowNs() + retryNs_;
        }
        if (silenceOwed_ && port_ && linked_ == Link::connected && !settling()) silence();
        const bool held = settling();
        Entry e;
        while (!held && queue_.pop(e)) {
            const std::uint64_t before = sent_.load(std::memory_order_relaxed);
            deliver(e.message);
            if (sent_.load(std::memory_order_relaxed) != before && e.arrivalNs > 0) {
                const std::int64_t us = (nowNs() - e.arrivalNs) / 1000;
                ++handed_[static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(us, 0), kHandedBuckets - 1))];
            }
        }
        if (port_ && !held) retryOwedOffs();
        if (stopping) break;
        // Asleep first, then one more look: a message pushed in between
        // rings the bell, which the wait then finds rung.
        sleeping_.store(true);
        if ((queue_.empty() || held) && !stopping_.load()) {
            std::int64_t wait = kIdleLookNs;
            wait = std::min(wait, std::max<std::int64_t>((port_ ? nextLink : nextTry) - nowNs(), 0));
            if (held) wait = std::min(wait, std::max<std::int64_t>(settledNs_ - nowNs(), 0));
            wake_.wait(wait);
        }
        sleeping_.store(false);
    }
    if (port_) {
        silence();
        port_->close();
        port_.reset();
    }
    setState("stopped", false);
    if (handedUs(0.5) >= 0)
        handedText_.set(", handed to the system " + handedWords(handedUs(0.5)) + " after the bundle (median), " +
                        handedWords(handedUs(0.99)) + " (99 %)");
}

int PortWriter::handedUs(double q) const {
    std::uint64_t total = 0;
    for (std::uint32_t n : handed_) total += n;
    if (total == 0) return -1;
    const std::uint64_t want = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < handed_.size(); ++us) {
        seen += handed_[us];
        if (seen > want) return static_cast<int>(us);
    }
    return static_cast<int>(handed_.size() - 1);
}

}  // namespace midi
