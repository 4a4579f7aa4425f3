// The --web page as the tap runs it (feature/sides.hpp); in a build without
// Boost.Beast, side_none.cpp stands here.
#include <cstdio>

#include "feature/report.hpp"
#include "feature/sides.hpp"
#include "web/server.hpp"

namespace tap {
namespace {

class ServerSide : public WebSide {
public:
    // address_ is filled once the server has started, since viewLines() and address() read this
    // copy afterwards. On failure it stays empty and error holds the server's reason.
    bool open(const WebSettings& s, MapDesk* maps, std::string& error) {
        if (!server_.start(s, maps, error)) return false;
        address_ = server_.pageAddress();
        return true;
    }
    const std::string& address() const { return address_; }
    void onDatagram(const Received& r) override { server_.offer(r.data, r.datagram, r.held); }
    std::string writeAddress() const { return server_.writeAddress(); }
    void offerMap(const map::MapReport& report) override { server_.offerMap(report); }
    // Built from address_, the read-only address, so the write token does not appear in these
    // lines. The count is read anew on each call.
    void viewLines(std::vector<std::string>& lines) const override {
        lines.push_back("web: " + address_ + ", " + std::to_string(server_.handoffDropped()) + " dropped for the web");
    }
    // Begins with a comma so it can be appended to a longer line: 3 drops give ", 3 not handed to
    // the web (it did not keep up)", and 0 gives an empty string.
    std::string summary() const override {
        const std::uint64_t dropped = server_.handoffDropped();
        return dropped > 0 ? ", " + std::to_string(dropped) + " not handed to the web (it did not keep up)" : "";
    }
    void stop() override { server_.stop(); }

private:
    web::Server server_;
    std::string address_;
};

}  // namespace

// Null means the web side is built in; otherwise the text says why it is not.
const char* webMissing() { return nullptr; }

// Null on failure, with error set and the unopened side destroyed on return. The addresses are
// printed only after open() succeeds.
std::unique_ptr<WebSide> makeWebSide(const WebSettings& settings, MapDesk* maps, std::string& error) {
    auto side = std::make_unique<ServerSide>();
    if (!side->open(settings, maps, error)) return nullptr;
    std::fprintf(stderr, "trackosc-tap: open %s in a browser (WebSockets: /json, /raw, /float, /hands, "
                 "/wekinator, /stats%s)\n", side->address().c_str(), maps != nullptr ? ", /maps" : "");
    // The one place the token is ever said: whoever reads it may write.
    std::fprintf(stderr, "trackosc-tap: %s tunes the maps from the page (this run only)%s\n",
                 side->writeAddress().c_str(), maps != nullptr ? "" : "; no --map: nothing to tune");
    return side;
}

}  // namespace tap
