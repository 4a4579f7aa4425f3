// DNS-SD (Zeroconf, Bonjour): what the tap announces on the network so that
// programs find it by name instead of by address. dnssd_avahi.cpp through
// avahi-client on Linux, dnssd_win32.cpp through the system's own
// DnsServiceRegister on Windows, dnssd_none.cpp where neither is built.
// No daemon, or none that answers, is one line for the caller to say; the
// tap goes on without the announcement.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oscquery/services.hpp"

namespace oscquery {

class Announcer {
public:
    Announcer();
    ~Announcer();  // withdraws what was announced
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Announces each service. Does not wait for the network; false with
    // `error` when there is no daemon to announce them (or no DNS-SD in
    // this build).
    bool start(const std::vector<Service>& services, std::string& error);
    // What a reload changed: the services are announced anew, and those
    // gone withdrawn. Does not wait for the daemon either.
    void update(const std::vector<Service>& services);
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oscquery
