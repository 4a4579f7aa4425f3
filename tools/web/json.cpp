/*
 * Builds JSON text by appending to one growing string, with every comma and bracket placed by
 * hand, so the order of the calls is the syntax. A bundle goes from sampleJson through appendHand
 * and appendValue to the number writers; statsJson gathers counters and ends with the hold
 * figures. The maps' text comes in pieces: mapsJsonStart opens the array, MapText::append adds one
 * object, and the caller puts in the commas and the closing part. MapText::describe must have run
 * before append, which only fills live values in between the fragments prepared there.
 */
#include "web/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace web {
namespace {

// to_chars ignores the locale and writes no terminator, so r.ptr marks the end; the shortest
// float32 text fits well within the 32 bytes.
void appendFloat(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// Chosen by the argument's type: a uint32_t is taken as the bits of a float32, so 0x3f800000 is
// written as 1 and not as 1065353216.
void appendFloat(std::string& out, std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    appendFloat(out, value);
}

// A name from a map file (UTF-8, as toml++ checked) as a JSON string, at
// most kMaxText bytes of it, cut between two characters.
constexpr std::size_t kMaxText = 255;

void appendString(std::string& out, std::string_view text) {
    if (text.size() > kMaxText) {
        // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
        // would split a character: with a two-byte character at 254 and 255, end goes back to 254
        // and both bytes are dropped. The limit counts bytes before escaping, so the output can be
        // longer.
        std::size_t end = kMaxText;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
        text = text.substr(0, end);
    }
    out += '"';
    for (const char c : text) {
        // Unsigned, since a signed char would make the bytes of UTF-8 characters negative and send
        // them into the control character branch.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// Whole milliseconds, then the microseconds left over as three digits, in integers so that no
// digit is lost to a double: 1234567890 ns gives 1234.567, and the last 890 ns are cut off, not
// rounded.
void appendTime(std::string& out, std::int64_t receivedNs) {
    char time[48];
    std::snprintf(time, sizeof time, "%lld.%03lld", static_cast<long long>(receivedNs / 1000000),
                  static_cast<long long>(receivedNs / 1000 % 1000));
    out += time;
}

// isInt and bits share the index k. An integer's bits are read as signed, so 0xffffffff gives -1.
void appendValue(std::string& out, const tap::Sample& s, std::size_t k) {
    if (s.isInt[k]) {
        out += std::to_string(static_cast<std::int32_t>(s.bits[k]));
    } else {
        appendFloat(out, s.bits[k]);
    }
}

// A hand's rows by name, in the contract's groups.
void appendHand(std::string& out, const tap::Sample& s, int hand) {
    namespace row = trackosc::row;
    // `r` counts rows within one hand, and valueIndex turns it into the sample's index. The name
    // is written unescaped, so it must need no escaping; `last` leaves out the comma before a
    // closing bracket.
    auto field = [&](std::string_view name, std::size_t r, bool last = false) {
        out += '"';
        out += name;
        out += "\":";
        appendValue(out, s, trackosc::valueIndex(hand, r));
        if (!last) out += ',';
    };
    out += "{\"position\":{";
    field("x", row::position), field("y", row::position + 1), field("z", row::position + 2, true);
    out += "},\"joystick\":{";
    field("x", row::joystick), field("y", row::joystick + 1, true);
    out += "},";
    // A plain member between two objects: field's own comma separates it from "buttons".
    field("trigger", row::trigger);
    out += "\"buttons\":{";
    for (std::size_t b = 0; b < row::buttonCount; ++b)
        field(trackosc::kButtonNames[b], row::buttons + b, b + 1 == row::buttonCount);
    out += "},\"quaternion\":{";
    field("x", row::quaternion), field("y", row::quaternion + 1), field("z", row::quaternion + 2);
    field("w", row::quaternion + 3, true);
    out += "},\"matrix\":[";
    // Nine consecutive rows, row by row of the matrix: i = 1, j = 2 reads row::matrix + 5.
    for (std::size_t i = 0; i < 3; ++i) {
        out += i == 0 ? "[" : ",[";
        for (std::size_t j = 0; j < 3; ++j) {
            if (j > 0) out += ',';
            appendValue(out, s, trackosc::valueIndex(hand, row::matrix + 3 * i + j));
        }
        out += ']';
    }
    out += "]}";
}

// Always leaves a comma behind, so the caller must write another member next or replace that
// comma. The value must be finite, as nothing here turns NaN into null. Counters pass through a
// double, which is exact up to 2^53.
void appendNumber(std::string& out, const char* name, double value, const char* pattern = "%.0f") {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    out += '"';
    out += name;
    out += "\":";
    out += text;
    out += ',';
}

// A negative duration stands for one beyond the histogram's range and becomes a text naming that
// range, so a reader of the feed must accept a string here as well as a number. Otherwise 1234000
// ns gives 1.234.
void appendHoldMs(std::string& out, const char* name, std::int64_t ns) {
    if (ns < 0) {
        out += '"';
        out += name;
        out += "\":\"> " + std::to_string(tap::HoldHistogram::rangeNs() / 1000000) + " ms\",";
        return;
    }
    appendNumber(out, name, static_cast<double>(ns) / 1e6, "%.3f");
}

void appendForwarding(std::string& out, const tap::HoldFigures& f) {
    out += "\"forwarding\":{";
    appendNumber(out, "held", static_cast<double>(f.hold.count()));
    appendHoldMs(out, "hold_p50_ms", f.hold.quantileNs(0.5));
    appendHoldMs(out, "hold_p99_ms", f.hold.quantileNs(0.99));
    appendHoldMs(out, "hold_max_ms", f.hold.maxNs());
    appendHoldMs(out, "own_p50_ms", f.ownHold.quantileNs(0.5));
    appendHoldMs(out, "own_p99_ms", f.ownHold.quantileNs(0.99));
    appendHoldMs(out, "own_max_ms", f.ownHold.maxNs());
    // Both branches write the same three keys, so the object keeps its shape when the waits are
    // not measured.
    if (f.waitsMeasured) {
        appendNumber(out, "run_queue_ms", static_cast<double>(f.runQueueNs) / 1e6, "%.3f");
        appendNumber(out, "involuntary_switches", static_cast<double>(f.involuntarySwitches));
        appendNumber(out, "slept_outside_wait", static_cast<double>(f.sleptOutsideWait));
    } else {
        out += "\"run_queue_ms\":null,\"involuntary_switches\":null,\"slept_outside_wait\":null,";
    }
    // Written last and without appendNumber, so that no comma is left before the closing brace.
    out += "\"scheduling\":";
    appendString(out, f.scheduling);
    out += '}';
}

}  // namespace

std::string sampleJson(const tap::Sample& sample, std::int64_t receivedNs) {
    std::string out;
    // Room for a bundle's text up front, to spare repeated growing; a longer text still fits, at
    // the cost of a reallocation.
    out.reserve(1400);
    out += "{\"time\":";
    appendTime(out, receivedNs);
    out += ",\"left\":";
    appendHand(out, sample, 0);
    out += ",\"right\":";
    appendHand(out, sample, 1);
    out += '}';
    return out;
}

std::string statsJson(const tap::StreamStats& stats, std::int64_t nowNs, const WebCounts& web,
                      const tap::HoldFigures& hold) {
    // The rates, deviations and sender count come from this one snapshot; the other stream figures
    // are read from stats directly.
    const tap::StreamStats::Second sec = stats.lastSecond(nowNs);
    std::string out = "{";
    appendNumber(out, "received", static_cast<double>(stats.received()));
    appendNumber(out, "bundles", static_cast<double>(stats.bundles()));
    appendNumber(out, "malformed", static_cast<double>(stats.malformed()));
    appendNumber(out, "gaps", static_cast<double>(stats.gapsOver8ms()));
    appendNumber(out, "longest_burst", static_cast<double>(stats.longestBurst()));
    appendNumber(out, "bundles_per_second", sec.bundlesPerSecond);
    appendNumber(out, "messages_per_second", sec.messagesPerSecond);
    appendNumber(out, "deviation_p50_us", sec.deviationP50Us, "%.1f");
    appendNumber(out, "deviation_p99_us", sec.deviationP99Us, "%.1f");
    appendNumber(out, "senders", static_cast<double>(sec.senders));
    out += "\"sender\":";
    // Without a sample there is no sender address to show yet.
    if (stats.haveSample()) {
        out += '"' + tap::ipv4Text(stats.senderAddress()) + ':' + std::to_string(stats.senderPort()) + '"';
    } else {
        out += "null";
    }
    out += ",\"web\":{";
    appendNumber(out, "handoff_dropped", static_cast<double>(web.handoffDropped));
    appendNumber(out, "maps_dropped", static_cast<double>(web.mapsDropped));
    appendNumber(out, "dropped", static_cast<double>(web.clientDropped));
    appendNumber(out, "clients", static_cast<double>(web.clients));
    out += "\"queues\":[";
    for (const ClientQueue& q : web.queues) {
        // Addresses and feed names as the server wrote them: nothing to escape.
        out += "{\"peer\":\"" + q.peer + "\",\"feed\":\"" + q.feed + "\",";
        appendNumber(out, "queued", static_cast<double>(q.queued));
        appendNumber(out, "dropped", static_cast<double>(q.dropped));
        // Turns the comma that appendNumber left into the closing brace; the comma added next
        // separates the queues.
        out.back() = '}';
        out += ',';
    }
    // Takes off the comma after the last queue. With no queues the last character is the opening
    // bracket, which must stay.
    if (!web.queues.empty()) out.pop_back();
    out += "]},";
    appendForwarding(out, hold);
    out += '}';
    return out;
}

// Gives other files the same escaping and length limit as the local helper has.
void appendJsonString(std::string& out, std::string_view text) { appendString(out, text); }

// Leaves the array open: the caller adds the maps with commas between them, then mapsJsonEnd().
std::string mapsJsonStart(std::int64_t receivedNs) {
    std::string out = "{\"time\":";
    appendTime(out, receivedNs);
    out += ",\"maps\":[";
    return out;
}

// Renders everything that stays the same between reports, each fragment stopping right where
// append puts a live value. `d` must not be null.
void MapText::describe(std::shared_ptr<const map::MapDescription> d) {
    // Keeping the description alive serves append, which reads port names and numbers from it, and
    // describes(), which compares addresses: no new description can take this one's address while
    // it is held.
    of_ = std::move(d);
    head_ = "{\"name\":";
    appendString(head_, of_->name);
    head_ += ",\"file\":";
    appendString(head_, of_->file);
    head_ += ",\"version\":";
    appendString(head_, of_->version);
    head_ += ",\"outputs\":[";
    // The lists are emptied before refilling, since describe runs again for another description.
    outputs_.clear();
    for (const map::MapDescription::OscMessage& o : of_->outputs) {
        std::string t = "{\"address\":";
        appendString(t, o.address);
        t += ",\"source\":";
        appendString(t, o.source);
        t += ",\"name\":";
        if (o.name.empty())
            t += "null";
        else
            appendString(t, o.name);
        t += ",\"steps\":[";
        for (std::size_t i = 0; i < o.steps.size(); ++i) {
            if (i > 0) t += ',';
            appendString(t, o.steps[i]);
        }
        t += "],\"tunables\":[";
        for (std::size_t i = 0; i < o.tunables.size(); ++i) {
            const map::MapDescription::Tunable& k = o.tunables[i];
            t += i > 0 ? ",{\"key\":" : "{\"key\":";
            appendString(t, k.key);
            t += ",\"written\":[";
            for (std::size_t j = 0; j < k.written.size(); ++j) {
                if (j > 0) t += ',';
                appendString(t, k.written[j]);
            }
            t += "],\"value\":[";
            for (std::size_t j = 0; j < k.value.size(); ++j) {
                if (j > 0) t += ',';
                appendDouble(t, k.value[j]);
            }
            t += "]}";
        }
        t += "],\"value\":";
        outputs_.push_back(std::move(t));
    }
    destinations_.clear();
    for (const std::string& to : of_->destinations) {
        std::string t = "{\"to\":";
        appendString(t, to);
        t += ",\"sent\":";
        destinations_.push_back(std::move(t));
    }
    // An empty text means that nothing was given, and is written as null, not as "".
    const auto orNull = [](std::string& t, const std::string& text) {
        if (text.empty())
            t += "null";
        else
            appendString(t, text);
    };
    midiPorts_.clear();
    for (const map::MapDescription::MidiPort& p : of_->midi) {
        // Starts with a comma because append writes the port's name, which can change, in front of
        // it.
        std::string t = ",\"api\":";
        orNull(t, p.api);
        t += ",\"connect\":";
        orNull(t, p.connect);
        t += ",\"open\":";
        midiPorts_.push_back(std::move(t));
    }
    midiMessages_.clear();
    // One flat list for all the ports; append shares it out by each message's port.
    for (const map::MapDescription::MidiMessage& m : of_->midiMessages) {
        std::string t = "{\"message\":";
        appendString(t, m.message);
        t += ",\"channel\":" + std::to_string(m.channel) + ",\"source\":";
        appendString(t, m.source);
        t += ",\"name\":";
        orNull(t, m.name);
        t += ",\"value\":";
        midiMessages_.push_back(std::move(t));
    }
}

void MapText::append(std::string& out, const map::MapReport& r) const {
    out += head_;
    // The smaller count keeps the index within both the report and the prepared fragments, here
    // and for the destinations, ports and messages below.
    const std::size_t outputs = std::min<std::size_t>(r.outputs, outputs_.size());
    for (std::size_t i = 0; i < outputs; ++i) {
        if (i > 0) out += ',';
        out += outputs_[i];
        appendFloat(out, r.value[i]);
        out += ",\"source_value\":";
        appendFloat(out, r.source[i]);
        out += '}';
    }
    out += "],\"destinations\":[";
    const std::size_t destinations = std::min<std::size_t>(r.destinations, destinations_.size());
    for (std::size_t i = 0; i < destinations; ++i) {
        const map::MapReport::Counts& c = r.counts[i];
        if (i > 0) out += ',';
        out += destinations_[i];
        out += std::to_string(c.sent) + ",\"refused\":" + std::to_string(c.refused) +
               ",\"dropped\":" + std::to_string(c.dropped) + ",\"reachable\":" + (c.reachable ? "true}" : "false}");
    }
    out += "],\"midi\":[";
    const std::size_t ports = std::min<std::size_t>(r.midiPorts, midiPorts_.size());
    const std::size_t messages = std::min<std::size_t>(r.midiMessages, midiMessages_.size());
    // Runs on across the ports and never goes back, so the messages must be sorted by port. With
    // messages on ports 0, 0, 1, port 0 takes k = 0 and 1 and stops at 2, which port 1 then takes;
    // one out of order would hold up those after it.
    std::size_t k = 0;
    for (std::size_t i = 0; i < ports; ++i) {
        const map::MapReport::Midi& m = r.midi[i];
        if (i > 0) out += ',';
        // By its name as the system gave it; the file's until it opens.
        out += "{\"port\":";
        // The name may fill its whole array without a terminator, so the search is bounded by the
        // array's size. An empty name falls back to the description's.
        const char* named = std::find(m.name, m.name + sizeof m.name, '\0');
        appendString(out, named != m.name ? std::string_view(m.name, static_cast<std::size_t>(named - m.name))
                                          : std::string_view(of_->midi[i].name));
        out += midiPorts_[i];
        out += m.open ? "true" : "false";
        out += ",\"state\":";
        const char* end = std::find(m.state, m.state + sizeof m.state, '\0');
        appendString(out, std::string_view(m.state, static_cast<std::size_t>(end - m.state)));
        out += ",\"sent\":" + std::to_string(m.sent) + ",\"dropped\":" + std::to_string(m.dropped) + ",\"messages\":[";
        for (bool first = true; k < messages && of_->midiMessages[k].port == i; ++k, first = false) {
            if (!first) out += ',';
            out += midiMessages_[k];
            // A negative value marks a message that has no value yet.
            out += r.midiValue[k] < 0 ? std::string("null") : std::to_string(r.midiValue[k]);
            out += '}';
        }
        out += "]}";
    }
    out += "],\"status\":";
    // Bounded like the port's name and state: the status need not end in a zero byte.
    const char* end = std::find(r.status, r.status + sizeof r.status, '\0');
    appendString(out, std::string_view(r.status, static_cast<std::size_t>(end - r.status)));
    out += r.failed ? ",\"failed\":true}" : ",\"failed\":false}";
}

}  // namespace web
