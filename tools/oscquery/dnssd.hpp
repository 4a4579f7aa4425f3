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

namespace oscquery {

struct Service {
    std::string type;  // "_oscjson._tcp", "_osc._udp"
    int port = 0;
    std::vector<std::string> txt;  // "key=value"
};

class Announcer {
public:
    Announcer();
    ~Announcer();  // withdraws what was announced
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Announces each service under `name` ("trackosc on HOST"). Does not
    // wait for the network; false with `error` when there is no daemon to
    // announce them (or no DNS-SD in this build).
    bool start(const std::string& name, const std::vector<Service>& services, std::string& error);
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oscquery
