#include "map/mapping.hpp"

#include "common/multicast.hpp"
#include "map/actions.hpp"
#include "map/toml_edit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace map {
namespace {

constexpr double kPressed = 0.5;

std::uint32_t floatBits(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// int32 for a listener that takes integers: rounded, held within range.
// Returns false for a NaN, which has no integer to stand for it.
bool toInt32(double x, std::int32_t& out) {
    if (std::isnan(x)) return false;
    if (x >= 2147483647.0) out = 2147483647;
    else if (x <= -2147483648.0) out = -2147483647 - 1;
    else out = static_cast<std::int32_t>(std::lround(x));
    return true;
}

const char* stepName(Step::Kind k) {
    switch (k) {
        case Step::Kind::scale: return "scale";
        case Step::Kind::clamp: return "clamp";
        case Step::Kind::deadZone: return "dead_zone";
        case Step::Kind::curve: return "curve";
        case Step::Kind::threshold: return "threshold";
        case Step::Kind::smooth: return "smooth";
        case Step::Kind::fold: return "fold";
        case Step::Kind::wrap: return "wrap";
        case Step::Kind::drop: return "drop";
    }
    return "?";
}

// What a rule sends: its steps' range of its source's, as int32 rounded
// and held within int32 as the message is; an event's one value.
ValueRange sentRange(const Rule& r) {
    if (r.on != Rule::On::value) {
        const double v = r.on == Rule::On::press ? 1 : 0;
        return {true, v, v};
    }
    ValueRange range = rangeAfter(r.steps, rangeOf(r.from));
    std::int32_t low = 0, high = 0;
    if (range.known && r.asInt && toInt32(range.low, low) && toInt32(range.high, high))
        range = {true, static_cast<double>(low), static_cast<double>(high)};
    return range;
}

}  // namespace

Mapping::Mapping(std::string file) : file_(std::move(file)) {
    const std::size_t slash = file_.find_last_of("/\\");
    name_ = slash == std::string::npos ? file_ : file_.substr(slash + 1);
}

bool Rule::sameAs(const Rule& o) const {
    return from == o.from && on == o.on && asInt == o.asInt && send == o.send && sameSteps(steps, o.steps);
}

void Mapping::prepare() {
    const oscpkt::TimeTag now = oscpkt::TimeTag::immediate();
    for (OscOutput& o : outputs_) {
        if (o.rate > 0) o.cap = std::make_unique<common::RateCap>(o.rate);
        for (Rule& r : o.rules) {
            r.bare = std::make_unique<oscpkt::Message>(r.address, now);
            r.filled = std::make_unique<oscpkt::Message>(*r.bare);
            r.filled->pushInt32(0);  // grows it to the size it will need
            sources_.need(r.from);
            markTurns(r.steps, turnOf(r.from));
        }
    }
    prepareMidi(midi_);
    for (const MidiOutput& o : midi_)
        for (const MidiRule& r : o.rules) {
            sources_.need(r.from);
            if (r.velocityFrom) sources_.need(*r.velocityFrom);
        }
    auto d = std::make_shared<MapDescription>();
    d->name = name_;
    for (const OscOutput& o : outputs_) {
        for (const Rule& r : o.rules) {
            if (d->outputs.size() == kReportedOutputs) break;
            MapDescription::OscMessage out{r.address, sourceName(r.from), {}, r.asInt, r.name, {}};
            for (const Step& s : r.steps) out.steps.push_back(stepName(s.kind));
            const ValueRange range = sentRange(r);
            out.hasRange = range.known;
            out.min = range.low;
            out.max = range.high;
            d->outputs.push_back(std::move(out));
        }
        for (const std::unique_ptr<OscDestination>& to : o.to) {
            if (d->destinations.size() < kReportedDestinations) d->destinations.push_back(to->text);
            std::uint32_t address = 0;
            const std::string group = to->host + ":" + std::to_string(to->port);
            if (d->groups.size() < kReportedDestinations && common::parseDottedQuad(to->host, address) &&
                common::isMulticast(address) &&
                std::find(d->groups.begin(), d->groups.end(), group) == d->groups.end())
                d->groups.push_back(group);
        }
    }
    for (const MidiOutput& o : midi_) {
        if (d->midi.size() == kReportedMidiPorts) break;
        d->midi.push_back({o.port.name, o.port.api, o.port.connect});
        for (const MidiRule& r : o.rules)
            if (d->midiMessages.size() < kReportedMidiMessages)
                d->midiMessages.push_back({r.text, sourceName(r.from), r.spec.channel, d->midi.size() - 1, r.name});
    }
    description_ = std::move(d);
}

namespace {

// The keys a step's numbers go by, and the values it runs with.
std::vector<MapDescription::Tunable> tunablesOf(const Step& s) {
    using T = MapDescription::Tunable;
    switch (s.kind) {
        case Step::Kind::smooth:
            return {T{"smooth.min_cutoff", {}, {s.smooth.minCutoff}}, T{"smooth.beta", {}, {s.smooth.beta}},
                    T{"smooth.d_cutoff", {}, {s.smooth.dCutoff}}};
        case Step::Kind::scale: return {T{"scale", {}, {s.a[0], s.a[1], s.a[2], s.a[3]}}};
        case Step::Kind::deadZone: return {T{"dead_zone.width", {}, {s.a[1]}}, T{"dead_zone.center", {}, {s.a[0]}}};
        case Step::Kind::curve: return {T{"curve", {}, {s.a[0]}}};
        case Step::Kind::threshold: return {T{"threshold.on", {}, {s.a[0]}}, T{"threshold.off", {}, {s.a[1]}}};
        default: return {};
    }
}

}  // namespace

void Mapping::describeText(std::string_view text) {
    auto d = std::make_shared<MapDescription>(*description_);
    d->file = std::string(fileName());
    d->version = contentVersion(text);
    std::vector<std::pair<std::string, std::string>> asked;
    std::size_t n = 0;
    for (const OscOutput& o : outputs_)
        for (const Rule& r : o.rules) {
            if (n == d->outputs.size()) break;
            MapDescription::OscMessage& out = d->outputs[n++];
            // A rule with two steps of one kind: the file's first is the one
            // an edit finds, so only that one is offered.
            std::vector<Step::Kind> seen;
            for (const Step& s : r.steps) {
                if (std::find(seen.begin(), seen.end(), s.kind) != seen.end()) continue;
                seen.push_back(s.kind);
                for (MapDescription::Tunable& t : tunablesOf(s)) {
                    asked.emplace_back(r.name.empty() ? r.address : r.name, t.key);
                    out.tunables.push_back(std::move(t));
                }
            }
        }
    // The file read once for all of them.
    const std::vector<WrittenNumbers> answers = writtenNumbers(text, asked);
    std::size_t a = 0;
    for (MapDescription::OscMessage& out : d->outputs) {
        std::vector<MapDescription::Tunable> kept;
        for (MapDescription::Tunable& t : out.tunables) {
            const WrittenNumbers& w = answers[a++];
            if (w.error != EditError::none) continue;  // two rules of one address: not to be told apart
            t.written = w.numbers;
            kept.push_back(std::move(t));
        }
        out.tunables = std::move(kept);
    }
    description_ = std::move(d);
}

void Mapping::report(MapReport& r) const {
    r.description = description_;
    std::size_t n = 0, k = 0;
    for (const OscOutput& o : outputs_) {
        for (const Rule& rule : o.rules) {
            if (n == kReportedOutputs) break;
            r.value[n] = rule.lastValue;
            r.source[n] = rule.lastSource;
            ++n;
        }
        for (const std::unique_ptr<OscDestination>& d : o.to) {
            if (k == kReportedDestinations) break;
            MapReport::Counts& c = r.counts[k++];
            c.sent = d->counts.sent.load(std::memory_order_relaxed);
            c.refused = d->counts.refused.load(std::memory_order_relaxed);
            c.dropped = d->counts.dropped.load(std::memory_order_relaxed);
            c.reachable = d->ready.load(std::memory_order_relaxed);
        }
    }
    r.outputs = static_cast<std::uint32_t>(n);
    r.destinations = static_cast<std::uint32_t>(k);
    reportMidi(midi_, r);
}

void Mapping::matchWith(const Mapping& old) {
    matched_ = &old;
    struct Found {
        std::size_t output, index;
    };
    // A rule goes on where its source and address stay: its parameters and
    // steps may change without restarting its filter.
    auto keyOf = [](const Rule& r) { return r.address + '\n' + std::to_string(r.from); };
    std::unordered_multimap<std::string, Found> rules;
    std::unordered_map<std::string, Found> destinations;
    for (std::size_t o = 0; o < old.outputs_.size(); ++o) {
        for (std::size_t r = 0; r < old.outputs_[o].rules.size(); ++r)
            rules.emplace(keyOf(old.outputs_[o].rules[r]), Found{o, r});
        for (std::size_t d = 0; d < old.outputs_[o].to.size(); ++d)
            destinations.emplace(old.outputs_[o].to[d]->text, Found{o, d});
    }
    for (OscOutput& o : outputs_) {
        for (Rule& r : o.rules) {
            // Each old rule goes on in one new rule at most: taken out once
            // matched. Of two with the same source and address, the one
            // unchanged is taken first.
            auto [first, last] = rules.equal_range(keyOf(r));
            if (first == last) continue;
            auto taken = first;
            for (auto it = first; it != last; ++it)
                if (r.sameAs(old.outputs_[it->second.output].rules[it->second.index])) {
                    taken = it;
                    break;
                }
            r.carryOutput = taken->second.output;
            r.carryRule = taken->second.index;
            rules.erase(taken);
            // The output its first rule came from keeps its rate's grid.
            if (o.carryOutput == Rule::kNone) o.carryOutput = r.carryOutput;
        }
        for (std::unique_ptr<OscDestination>& d : o.to) {
            auto it = destinations.find(d->text);
            if (it == destinations.end()) continue;
            d->carryOutput = it->second.output;
            d->carryIndex = it->second.index;
            destinations.erase(it);
        }
    }
    matchMidi(midi_, old.midi_);
}

void Mapping::carryFrom(Mapping& old) {
    // Notes of rules that are gone stop even when the match was with another mapping.
    carryMidi(midi_, old.midi_, matched_ == &old);
    if (matched_ != &old) return;
    for (OscOutput& o : outputs_) {
        // No datagram sooner than the rate allows because of a reload.
        if (o.cap && o.carryOutput != Rule::kNone && old.outputs_[o.carryOutput].cap)
            o.cap->continueFrom(*old.outputs_[o.carryOutput].cap);
        for (Rule& r : o.rules) {
            if (r.carryOutput == Rule::kNone) continue;
            Rule& p = old.outputs_[r.carryOutput].rules[r.carryRule];
            // Only the old steps' state is read, never what the loader may
            // be reading.
            carryState(r.steps, p.steps);
            r.started = p.started;
            r.pressed = p.pressed;
            r.pending = p.pending && r.on == p.on;  // an event of the kind still asked for
            // "Send on change" compares the bits as sent, an int's or a float's.
            if (r.asInt == p.asInt) {
                r.haveSent = p.haveSent;
                r.lastBits = p.lastBits;
            }
        }
        for (std::unique_ptr<OscDestination>& d : o.to) {
            if (d->carryOutput == Rule::kNone) continue;
            const OscDestinationCounts& c = old.outputs_[d->carryOutput].to[d->carryIndex]->counts;
            d->counts.sent.store(c.sent.load(std::memory_order_relaxed), std::memory_order_relaxed);
            d->counts.refused.store(c.refused.load(std::memory_order_relaxed), std::memory_order_relaxed);
            d->counts.dropped.store(c.dropped.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
}

void Mapping::send(OscOutput& o, const unsigned char* data, std::size_t size) {
    for (std::unique_ptr<OscDestination>& d : o.to) {
        if (!d->ready.load(std::memory_order_acquire)) continue;
        std::atomic<std::uint64_t>* count = &d->counts.sent;
        switch (d->link->send(data, size)) {
            case oscpkt::SendOutcome::sent: break;
            case oscpkt::SendOutcome::dropped: count = &d->counts.dropped; break;
            case oscpkt::SendOutcome::refused: count = &d->counts.refused; break;
        }
        count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

std::string_view Mapping::fileName() const {
    const std::size_t slash = file_.find_last_of("/\\");
    return slash == std::string::npos ? std::string_view(file_) : std::string_view(file_).substr(slash + 1);
}

bool Mapping::hasRule(std::string_view rule) const {
    for (const OscOutput& o : outputs_)
        for (const Rule& r : o.rules)
            if (rule == r.address || (!r.name.empty() && rule == r.name)) return true;
    for (const MidiOutput& o : midi_)
        for (const MidiRule& r : o.rules)
            if (!r.name.empty() && rule == r.name) return true;
    return false;
}

void Mapping::applyGate(const Gate& gate) {
    for (OscOutput& o : outputs_)
        for (Rule& r : o.rules) {
            r.held = gate.holds(name_, fileName(), r.name, r.address, r.mute);
            if (r.held) r.pending = false;  // an event from before the hold is not sent after it
        }
    for (MidiOutput& o : midi_)
        for (MidiRule& r : o.rules)
            if (r.encoder) r.encoder->setHeld(gate.holds(name_, fileName(), r.name, std::string_view(), r.mute));
}

std::size_t Mapping::applyLearn(Learning& learning) {
    const std::string_view map(learning.map), rule(learning.rule);
    const bool here = learning.on && (map == name_ || map == fileName());
    std::size_t watched = 0;
    for (OscOutput& o : outputs_)
        for (Rule& r : o.rules) {
            bool scaled = false;
            for (const Step& s : r.steps) scaled = scaled || s.kind == Step::Kind::scale;
            const bool named = rule == r.address || (!r.name.empty() && rule == r.name);
            r.learn = here && scaled && named ? &learning.range : nullptr;
            if (r.learn != nullptr) ++watched;
        }
    return watched;
}

void Mapping::resend() {
    for (OscOutput& o : outputs_)
        for (Rule& r : o.rules) r.resendOwed = !r.held && r.on == Rule::On::value;
    for (MidiOutput& o : midi_)
        for (MidiRule& r : o.rules)
            if (r.encoder) r.encoder->resend();
}

void Mapping::onBundle(const tap::Sample& sample, std::int64_t nowNs, const RecenterState* recenter) {
    sources_.compute(sample, recenter);
    const oscpkt::TimeTag now = oscpkt::TimeTag::immediate();
    for (OscOutput& o : outputs_) {
        // Every rule runs on every bundle, so the filters see the whole
        // stream; a capped output only sends when its slot has come.
        bool slot = !o.cap || o.cap->take(nowNs);
        // A resend goes out now, not at the cap's next slot.
        for (const Rule& r : o.rules) slot = slot || r.resendOwed;
        writer_.clear();
        if (o.bundle) writer_.startBundle(now);
        bool any = false;
        for (Rule& r : o.rules) {
            const double source = sources_.value(r.from);
            bool dropped = false;
            const double x = r.steps.empty() ? source : applySteps(r.steps, source, nowNs, dropped, r.learn);
            r.lastSource = static_cast<float>(source);
            r.lastValue = static_cast<float>(x);
            const bool resending = r.resendOwed;  // once, with this bundle
            r.resendOwed = false;
            if (dropped) continue;
            if (r.on != Rule::On::value) {
                if (std::isnan(x)) continue;
                const bool pressed = x >= kPressed;
                if (!r.started) {
                    // What the hand does when the map starts is no event.
                    r.started = true;
                    r.pressed = pressed;
                    continue;
                }
                if (pressed != r.pressed) {
                    r.pressed = pressed;
                    if (pressed == (r.on == Rule::On::press)) r.pending = true;
                }
                if (r.held) r.pending = false;
                if (!r.pending || !slot) continue;
                r.pending = false;
                // A press is 1 and a release 0, even when the hand has moved
                // on again by the time a capped output's slot comes.
                const bool press = r.on == Rule::On::press;
                *r.filled = *r.bare;
                if (r.asInt) r.filled->pushInt32(press ? 1 : 0);
                else r.filled->pushFloat(press ? 1.0f : 0.0f);
            } else {
                if (!slot || r.held) continue;
                std::uint32_t bits;
                std::int32_t i = 0;
                if (r.asInt) {
                    if (!toInt32(x, i)) continue;
                    bits = static_cast<std::uint32_t>(i);
                } else if (r.steps.empty() && isFloatRow(r.from)) {
                    bits = sources_.bits(r.from);  // as the tracker wrote it, NaN payloads too
                } else {
                    bits = floatBits(static_cast<float>(x));
                }
                if (r.send == Rule::Send::change && r.haveSent && bits == r.lastBits && !resending) continue;
                r.haveSent = true;
                r.lastBits = bits;
                *r.filled = *r.bare;
                if (r.asInt) {
                    r.filled->pushInt32(i);
                } else {
                    float f;
                    std::memcpy(&f, &bits, sizeof f);
                    r.filled->pushFloat(f);
                }
            }
            if (o.bundle) {
                writer_.addMessage(*r.filled);
                any = true;
            } else {
                send(o, r.filled->encoded(), r.filled->encodedSize());
            }
        }
        if (any && writer_.isOk()) send(o, writer_.packetData(), writer_.packetSize());
    }
    // After every datagram of the map: MIDI only queues for its own threads.
    runMidi(midi_, sources_, nowNs);
}

}  // namespace map
