/*
 * Checks the multicast options, keeps the process-wide copy of them, and chooses the kind of
 * socket a destination gets. The settings sit in one plain variable without a lock, so they must
 * be stored before other threads start opening destinations. A group's socket takes them in when
 * it opens; a later change does not reach sockets already open.
 */
#include "common/multicast.hpp"

#include <cstdlib>

namespace common {
namespace {

MulticastSettings settings_;

}  // namespace

bool parseDottedQuad(const std::string& text, std::uint32_t& address) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        std::size_t digits = 0;
        std::uint32_t n = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            n = n * 10 + static_cast<std::uint32_t>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return false;
        value = value << 8 | n;
    }
    if (at != text.size()) return false;
    address = value;
    return true;
}

void setMulticastSettings(const MulticastSettings& settings) { settings_ = settings; }
const MulticastSettings& multicastSettings() { return settings_; }

bool readMulticastSettings(int ttl, const std::string& interface, MulticastSettings& s, std::string& error) {
    if (ttl < 0 || ttl > 255) {
        error = "--multicast-ttl " + std::to_string(ttl) + ": 0 to 255";
        return false;
    }
    s.ttl = ttl;
    if (!interface.empty()) {
        // A literal only: a name here would hide which interface is meant.
        if (!parseDottedQuad(interface, s.interfaceAddress)) {
            error = "--multicast-interface " + interface + ": not an IPv4 address";
            return false;
        }
        if (!oscpkt::isLocalAddress(s.interfaceAddress) || isMulticast(s.interfaceAddress)) {
            error = "--multicast-interface " + interface + ": no interface of this computer has it";
            return false;
        }
    }
    return true;
}

bool DestinationSender::open(const oscpkt::Endpoint& to, std::string& error) {
    remote_ = to;
    if (!isMulticast(to.address)) return unicast_.open(to, error);
    group_ = std::make_unique<GroupSender>();
    if (group_->open(to, multicastSettings(), error)) return true;
    // send() and local() choose by whether group_ is set, so a group socket that failed to open
    // must not stay there.
    group_.reset();
    return false;
}

}  // namespace common
