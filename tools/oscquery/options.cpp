#include "common/command_line.hpp"
#include "web/server.hpp"

namespace oscquery {

void addOptions(CLI::App& app, Options& options) {
    options.given = app.add_option("--oscquery", options.endpoint,
                                   "describe the stream by OSCQuery (HTTP and WebSocket) on TCP [HOST:]PORT")
                        ->type_name("[HOST:]PORT");
    app.add_option("--name", options.name, "the name --oscquery and DNS-SD give this tap (trackosc on HOST)")
        ->type_name("NAME");
}

bool checkOptions(const Options& options, Settings& settings, bool& serve, std::string& error) {
    serve = options.given != nullptr && options.given->count() > 0;
    if (!serve) {
        if (!options.name.empty()) {
            error = "--name needs --oscquery";
            return false;
        }
        return true;
    }
    if (!common::parseEndpoint(options.endpoint, "127.0.0.1", settings.host, settings.port, error)) {
        error = "--oscquery " + error;
        return false;
    }
    // Other programs show it in lists, and DNS-SD takes 63 bytes.
    if (options.name.size() > 63) {
        error = "--name: at most 63 bytes";
        return false;
    }
    settings.name = options.name;
    return true;
}

}  // namespace oscquery
