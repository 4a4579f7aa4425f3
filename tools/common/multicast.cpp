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

void addMulticastOptions(CLI::App& app, MulticastOptions& options) {
    app.add_option("--multicast-ttl", options.ttl, "hops a group's datagrams may take, 0 to 255 (1: this network)")
        ->type_name("N");
    app.add_option("--multicast-interface", options.interface, "send to groups through the interface with this IPv4 address")
        ->type_name("IP");
}

bool applyMulticastOptions(const MulticastOptions& options, std::string& error) {
    MulticastSettings s;
    if (options.ttl < 0 || options.ttl > 255) {
        error = "--multicast-ttl " + std::to_string(options.ttl) + ": 0 to 255";
        return false;
    }
    s.ttl = options.ttl;
    if (!options.interface.empty()) {
        // A literal only: a name here would hide which interface is meant.
        if (!parseDottedQuad(options.interface, s.interfaceAddress)) {
            error = "--multicast-interface " + options.interface + ": not an IPv4 address";
            return false;
        }
        if (!oscpkt::isLocalAddress(s.interfaceAddress) || isMulticast(s.interfaceAddress)) {
            error = "--multicast-interface " + options.interface + ": no interface of this computer has it";
            return false;
        }
    }
    setMulticastSettings(s);
    return true;
}

bool DestinationSender::open(const oscpkt::Endpoint& to, std::string& error) {
    remote_ = to;
    if (!isMulticast(to.address)) return unicast_.open(to, error);
    group_ = std::make_unique<GroupSender>();
    if (group_->open(to, multicastSettings(), error)) return true;
    group_.reset();
    return false;
}

}  // namespace common
