/*
 * Binds the command line's OSCQuery options to settings and checks them once parsed. add() must
 * run first, since check() reads the option it stores. check() returns -1 when nothing stands in
 * the way, otherwise what usage() gives back.
 */
#include "oscquery/options.hpp"

#include "common/command_line.hpp"
#include "common/endpoint.hpp"

namespace tap {

void OscQueryOptions::add(CLI::App& app) {
    option_ = app.add_option("--oscquery", text,
                             "describe the stream by OSCQuery (HTTP and WebSocket) on TCP [HOST:]PORT")
                  ->type_name("[HOST:]PORT");
    app.add_option("--name", settings.name, "the name --oscquery and DNS-SD give this tap (trackosc on HOST)")
        ->type_name("NAME")
        ->group("");
}

int OscQueryOptions::check(const Neighbours& others) {
    std::string error;
    asked = option_->count() > 0;
    if (!asked) return settings.name.empty() ? -1 : usage("--name needs --oscquery");
    if (oscqueryMissing() != nullptr) return usage(oscqueryMissing());
    if (!common::parseEndpoint(text, "127.0.0.1", settings.host, settings.port, error))
        return usage("--oscquery " + error);
    // Comes after the parsing, which fills the host and port compared here.
    if (std::string why = others.tcpTaken("--oscquery " + text, settings.host, settings.port); !why.empty())
        return usage(why);
    // Other programs show it in lists, and DNS-SD takes 63 bytes.
    if (settings.name.size() > 63) return usage("--name: at most 63 bytes");
    return -1;
}

}  // namespace tap
