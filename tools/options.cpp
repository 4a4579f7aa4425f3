/*
 * Parses the endpoints and destinations of a command line and wraps the system calls for stop
 * signals, terminals and timing. `parseDestination` takes the optional rate and shape off the end,
 * then leaves host and port to `parseEndpoint`, which has `parsePort` check the digits. A failed
 * parse leaves its reason in `error`. `catchStopSignals` must run before a signal can make
 * `stopRequested` true, and the flag they share stays set.
 */
#include "options.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace tap {
namespace {

// `volatile sig_atomic_t` is a type that a signal handler may write.
volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

bool parsePort(const std::string& text, int& port) {
    // Five digits give at most 99999, so `value` cannot overflow; the range test below then
    // refuses 65536.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool parseEndpoint(const std::string& text, const std::string& defaultHost, std::string& host, int& port,
                   std::string& error) {
    // The last colon splits host from port. Without one, the whole text is the port and needs a
    // default host.
    const std::size_t colon = text.rfind(':');
    std::string portText = text;
    host = defaultHost;
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty()) {
            error = "'" + text + "': no host before ':'";
            return false;
        }
    } else if (defaultHost.empty()) {
        error = "'" + text + "': expected HOST:PORT";
        return false;
    }
    if (!parsePort(portText, port)) {
        error = "'" + text + "': the port must be a number from 1 to 65535";
        return false;
    }
    return true;
}

std::optional<Destination> parseDestination(const std::string& text, std::string& error) {
    Destination d;
    d.text = text;
    std::string rest = text;
    // The rate comes off first, then the shape: "9000/float@30" leaves "9000/float", then "9000".
    const std::size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string rate = rest.substr(at + 1);
        char* end = nullptr;
        errno = 0;
        const double hz = rate.empty() ? 0 : std::strtod(rate.c_str(), &end);
        // `end` must reach the end of the text, so "30x" is refused, and `!(hz > 0)` also refuses
        // NaN.
        if (rate.empty() || end != rate.c_str() + rate.size() || errno != 0 || !(hz > 0) || hz > 100000) {
            error = "'" + text + "': the rate after '@' must be a number of datagrams a second above 0";
            return std::nullopt;
        }
        d.maxRate = hz;
        rest = rest.substr(0, at);
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string name = rest.substr(slash + 1);
        const std::optional<Shape> shape = shapeNamed(name);
        if (!shape) {
            error = "'" + text + "': unknown shape '" + name + "' (raw, float, hands, wekinator)";
            return std::nullopt;
        }
        d.shape = *shape;
        rest = rest.substr(0, slash);
    }
    if (!parseEndpoint(rest, "127.0.0.1", d.host, d.port, error)) return std::nullopt;
    return d;
}

void catchStopSignals() {
#ifdef _WIN32
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#else
    // Without SA_RESTART, so that a blocking wait returns at once.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

bool stopRequested() { return g_stop != 0; }

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

void enableTerminalSequences() {
#ifdef _WIN32
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails when output goes to a file or pipe, and then no mode is set.
    if (::GetConsoleMode(out, &mode)) ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

std::int64_t monotonicNs() {
    // The steady clock does not jump when the system time is set, so deadlines stay valid.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepUntil(std::int64_t deadlineNs) {
    const std::int64_t left = deadlineNs - monotonicNs();
    // A deadline already past returns at once.
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

void preciseWakeUps() {
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
}

}  // namespace tap
