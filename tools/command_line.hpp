// The command-line conventions both companions follow, on top of CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "options.hpp"

namespace tap {

// Sets the conventions on `app`: --version, and options that look the same
// on every platform ("/tmp/x" is a path, not a Windows-style option).
inline void commandLineConventions(CLI::App& app, const char* program) {
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string(program) + " " + TRACKOSC_VERSION);
}

// Parses the command line. Returns -1 to go on; otherwise the exit status:
// 0 after --help or --version, kExitUsage after one line on stderr.
inline int parseCommandLine(CLI::App& app, int argc, char** argv, const char* program) {
    try {
        app.parse(argc, argv);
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
