#include "oscquery/services.hpp"

#include <algorithm>
#include <cstdlib>

namespace oscquery {

std::string instanceName(std::string_view base, std::string_view suffix) {
    constexpr std::size_t kLabelBytes = 63;
    const std::size_t room = kLabelBytes > suffix.size() ? kLabelBytes - suffix.size() : 0;
    std::size_t keep = std::min(base.size(), room);
    // Back off a continuation byte (10xxxxxx) to the start of its character.
    if (keep < base.size())
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    std::string out(base.substr(0, keep));
    out.append(suffix.substr(0, kLabelBytes - out.size()));
    return out;
}

std::vector<Service> announcement(const std::string& name, int oscqueryPort, const std::vector<std::string>& groups) {
    std::vector<Service> services;
    // What an OSCQuery browser looks for: the HTTP server, whose HOST_INFO
    // and tree say the rest.
    services.push_back({instanceName(name, ""), "_oscjson._tcp", oscqueryPort, {"txtvers=1"}});
    std::vector<std::string> seen;
    for (const std::string& g : groups) {
        if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
        const std::size_t colon = g.rfind(':');
        if (colon == std::string::npos) continue;
        // Where the stream goes, for a listener to join: DNS-SD's own
        // records give a computer's address, not a group's, so the group
        // travels in the text record.
        services.push_back({instanceName(name, seen.empty() ? "" : " (" + g + ")"), "_osc._udp",
                            std::atoi(g.c_str() + colon + 1),
                            {"txtvers=1", "group=" + g.substr(0, colon), "oscquery=" + std::to_string(oscqueryPort)}});
        seen.push_back(g);
    }
    return services;
}

}  // namespace oscquery
