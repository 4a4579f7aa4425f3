// What the companions share on their command lines: the conventions on top
// of CLI11 and the exit codes.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "common/exit_codes.hpp"
#include "platform/system/arguments.hpp"

namespace common {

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

}  // namespace common
