// What the tap announces by DNS-SD, decided without a network, so that the
// names and records are tested here and dnssd_*.cpp only hands them on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oscquery {

struct Service {
    std::string name;  // the instance name: "trackosc on HOST"
    std::string type;  // "_oscjson._tcp", "_osc._udp"
    int port = 0;
    std::vector<std::string> txt;  // "key=value"
};

// `_oscjson._tcp` on the OSCQuery port, and an `_osc._udp` for each
// multicast group ("239.255.0.1:9000", repeats counted once), all under
// `name`; a group after the first takes its address after the name, since
// two services of one type must differ in name.
std::vector<Service> announcement(const std::string& name, int oscqueryPort, const std::vector<std::string>& groups);

// `base` and `suffix` as one instance name, which DNS-SD takes up to 63
// bytes long: the base is shortened, on a UTF-8 character's boundary.
std::string instanceName(std::string_view base, std::string_view suffix);

}  // namespace oscquery
