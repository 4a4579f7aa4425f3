// --oscquery as the tap runs it (feature/sides.hpp); in a build without
// Boost.Beast, side_none.cpp stands here.
#include <cstdio>

#include "feature/report.hpp"
#include "feature/sides.hpp"
#include "oscquery/server.hpp"

namespace tap {
namespace {

// Owns the server by value, so the server lives exactly as long as the side does. Apart from
// open(), every method only forwards to it.
class ServerSide : public OscQuerySide {
public:
    // The address is printed and the announcement made only once start() has succeeded, so a
    // failed start announces nothing.
    bool open(const OscQuerySettings& settings, const std::vector<std::string>& groups, std::string& error) {
        if (!server_.start(settings, error)) return false;
        std::fprintf(stderr, "trackosc-tap: OSCQuery at %s (\"%s\")\n", server_.address().c_str(),
                     server_.name().c_str());
        server_.announce(groups);
        return true;
    }
    void onDatagram(const Received& r) override { server_.offer(r.data, r.datagram); }
    void offerMap(const map::MapReport& report) override { server_.offerMap(report); }
    void stop() override { server_.stop(); }
    std::string summary() const override { return server_.summary(); }

private:
    oscquery::Server server_;
};

}  // namespace

// Null means the option is available; side_none.cpp returns the reason it is not.
const char* oscqueryMissing() { return nullptr; }

// A side whose open() failed is destroyed here and never reaches the caller.
std::unique_ptr<OscQuerySide> makeOscQuerySide(const OscQuerySettings& settings, const std::vector<std::string>& groups,
                                               std::string& error) {
    auto side = std::make_unique<ServerSide>();
    if (!side->open(settings, groups, error)) return nullptr;
    return side;
}

}  // namespace tap
