// What the companions share on their command lines: the conventions on top
// of CLI11, the exit codes, and the endpoints they send to and listen on.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "shapes.hpp"

namespace tap {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // something went wrong while running
constexpr int kExitUsage = 2;    // bad arguments, unusable destination

constexpr double kMinRate = 0.1;
constexpr double kMaxRate = 10000;

// A destination of the tap: [HOST:]PORT[/SHAPE][@HZ].
struct Destination {
    std::string host = "127.0.0.1";
    int port = 0;
    Shape shape = Shape::raw;
    double maxRate = 0;  // datagrams a second, kMinRate to kMaxRate; 0: every one
    std::string text;    // as given, for messages
};

// Parses a destination; on failure `error` says what is wrong with it.
std::optional<Destination> parseDestination(const std::string& text, std::string& error);

// The HZ of "@HZ": a number from kMinRate to kMaxRate.
bool parseRate(const std::string& text, double& hz);

// HOST:PORT (both required) or [HOST:]PORT with `defaultHost`.
bool parseEndpoint(const std::string& text, const std::string& defaultHost, std::string& host, int& port,
                   std::string& error);

// Sets the conventions on `app`: --version, and options that look the same
// on every platform ("/tmp/x" is a path, not a Windows-style option).
inline void commandLineConventions(CLI::App& app, const char* program) {
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(program) + " " + TRACKOSC_VERSION);
}

// Parses the command line, in UTF-8 on every platform (file names in any
// script). Returns -1 to go on; otherwise the exit status: 0 after --help
// or --version, kExitUsage after one line on stderr.
inline int parseCommandLine(CLI::App& app, int argc, char** argv, const char* program) {
    try {
        platform::Utf8Arguments arguments(argc, argv);
        app.parse(arguments.argc(), arguments.argv());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, e.what());
        return kExitUsage;
    }
    return -1;
}

}  // namespace tap
