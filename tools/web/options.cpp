/*
 * Declares --web and --web-origin, then checks them together once the command line is parsed;
 * check returns -1 to go on.
 */
#include "web/options.hpp"

#include "common/command_line.hpp"
#include "common/endpoint.hpp"
#include "stream/contract.hpp"

namespace tap {

void WebOptions::add(CLI::App& app) {
    // expected(0, 1) allows a bare --web, which leaves `text` empty.
    option_ = app.add_option("--web", text, "serve the page and WebSocket feeds on TCP [HOST:]PORT")
                  ->expected(0, 1)
                  ->type_name("[[HOST:]PORT]");
    // The empty group hides the option from --help.
    app.add_option("--web-origin", settings.origins, "let pages from ORIGIN connect too (exact); repeatable")
        ->type_name("ORIGIN")
        ->group("");
}

int WebOptions::check(const Neighbours&) {
    std::string error;
    asked = option_->count() > 0;
    if (!asked && !settings.origins.empty()) return usage("--web-origin needs --web");
    // A bare --web takes the stream's port number on 127.0.0.1.
    if (asked && !common::parseEndpoint(text.empty() ? std::to_string(trackosc::kStreamPort) : text, "127.0.0.1",
                                        settings.host, settings.port, error))
        return usage("--web " + error);
    if (asked && webMissing() != nullptr) return usage(webMissing());
    return -1;
}

}  // namespace tap
