// A build without a DNS-SD library: the tap says so once and goes on.
#include "oscquery/dnssd.hpp"

namespace oscquery {

struct Announcer::Impl {};

Announcer::Announcer() = default;
Announcer::~Announcer() = default;

bool Announcer::start(const std::vector<Service>&, std::string& error) {
    error = "not announced by DNS-SD: this build has no DNS-SD (Debian: libavahi-client-dev)";
    return false;
}

void Announcer::update(const std::vector<Service>&) {}

void Announcer::stop() {}

}  // namespace oscquery
