#include "tap/watch.hpp"

#include <algorithm>
#include <cstdio>

#include "common/posted_text.hpp"

namespace tap {
namespace {

namespace row = trackosc::row;

std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0) {
    char line[160];
    std::snprintf(line, sizeof line, pattern, a, b, c, d);
    return line;
}

// Two lines for a hand: where it is and how it is turned, then its controls.
std::vector<std::string> handLines(const Sample& s, int hand) {
    auto v = [&](std::size_t r) { return static_cast<double>(valueAsFloat(s, trackosc::valueIndex(hand, r))); };
    std::string out = hand == 0 ? "left  (" : "right (";
    out += trackosc::kHandPrefix[hand];
    out += ")";
    out += format("  position %9.1f %9.1f %9.1f", v(row::position), v(row::position + 1), v(row::position + 2));
    out += format("  quaternion %6.3f %6.3f %6.3f %6.3f", v(row::quaternion), v(row::quaternion + 1),
                  v(row::quaternion + 2), v(row::quaternion + 3));
    std::string controls = "            ";
    controls += format("joystick %3.0f %3.0f  trigger %3.0f  buttons", v(row::joystick), v(row::joystick + 1),
                  v(row::trigger));
    bool any = false;
    for (std::size_t b = 0; b < row::buttonCount; ++b) {
        if (s.bits[trackosc::valueIndex(hand, row::buttons + b)] != 0) {
            controls += ' ';
            controls += trackosc::kButtonNames[b];
            any = true;
        }
    }
    if (!any) controls += " -";
    return {out, controls};
}

// One line of the view, cut at words to the terminal's `columns` (0: as it
// is): a terminal would wrap it mid-word, and the frame would no longer
// start where the next one is drawn. What does not fit goes on to lines of
// its own, indented; a word wider than the line is cut, between two
// characters of UTF-8. (Widths are counted in bytes: a name in another
// script is cut sooner than it need be, never later.)
void appendFitted(std::string& out, const std::string& text, int columns) {
    constexpr std::size_t kIndent = 4;
    const std::size_t width = columns > 0 ? static_cast<std::size_t>(columns) : 0;
    if (width <= kIndent * 2 || text.size() <= width) {
        out.append(text, 0, width > 0 ? common::utf8Prefix(text.data(), text.size(), width) : text.size());
        out += "\x1b[K\n";
        return;
    }
    std::size_t at = 0, room = width;
    while (at < text.size()) {
        if (at > 0) out.append(kIndent, ' ');
        std::size_t end = text.size();
        if (end - at > room) {
            const std::size_t space = text.rfind(' ', at + room);
            end = space != std::string::npos && space > at
                      ? space
                      : at + std::max<std::size_t>(common::utf8Prefix(text.data() + at, text.size() - at, room), 1);
        }
        out.append(text, at, end - at);
        out += "\x1b[K\n";
        at = text.find_first_not_of(' ', end);
        if (at == std::string::npos) break;
        room = width - kIndent;
    }
}

}  // namespace

std::string renderView(const StreamStats& stats, std::int64_t nowNs, const std::string& listening,
                       const std::vector<std::string>& actions, int columns) {
    const StreamStats::Second sec = stats.lastSecond(nowNs);
    std::string out = "\x1b[H";
    const auto add = [&](const std::string& text) { appendFitted(out, text, columns); };
    add("trackosc-tap  listening on " + listening);
    for (const std::string& a : actions) add(a);
    if (stats.received() == 0) {
        add("waiting for the stream: nothing received yet");
        return out + "\x1b[J";
    }
    std::string sender = "sender " + ipv4Text(stats.senderAddress()) + ":" + std::to_string(stats.senderPort());
    if (sec.senders > 1)
        sender += format("   WARNING: %.0f senders within the last second (two bridges running?)", double(sec.senders));
    add(sender);
    add(format("%5.0f bundles/s  %6.0f messages/s   period deviation p50 %6.1f us  p99 %7.1f us", sec.bundlesPerSecond,
               sec.messagesPerSecond, sec.deviationP50Us, sec.deviationP99Us));
    add(format("received %.0f  bundles %.0f  malformed %.0f  gaps over 8 ms %.0f", double(stats.received()),
               double(stats.bundles()), double(stats.malformed()), double(stats.gapsOver8ms())) +
        format("  longest catch-up burst %.0f", double(stats.longestBurst())));
    if (stats.haveSample())
        for (int hand = 0; hand < trackosc::kControllers; ++hand)
            for (const std::string& l : handLines(stats.newest(), hand)) add(l);
    out += "\x1b[J";  // clear whatever an earlier, longer frame left below
    return out;
}

std::string summaryLine(const StreamStats& stats, std::int64_t nowNs) {
    const StreamStats::Second sec = stats.lastSecond(nowNs);
    std::string line = format("%.0f bundles/s, p50 %.1f us, p99 %.1f us", sec.bundlesPerSecond, sec.deviationP50Us,
                              sec.deviationP99Us);
    line += format(", received %.0f, malformed %.0f, gaps %.0f, longest burst %.0f", double(stats.received()),
                   double(stats.malformed()), double(stats.gapsOver8ms()), double(stats.longestBurst()));
    if (sec.senders > 1) line += format(", WARNING %.0f senders", double(sec.senders));
    if (stats.haveSample()) {
        const Sample& s = stats.newest();
        for (int hand = 0; hand < trackosc::kControllers; ++hand) {
            auto v = [&](std::size_t r) { return valueAsFloat(s, trackosc::valueIndex(hand, row::position + r)); };
            line += format(hand == 0 ? ", left %.1f %.1f %.1f" : ", right %.1f %.1f %.1f", v(0), v(1), v(2));
        }
    }
    return line + "\n";
}

}  // namespace tap
