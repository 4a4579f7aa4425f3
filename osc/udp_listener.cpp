// What the receiving socket does alike on every platform; the system calls
// are in listener_posix.cpp and listener_win32.cpp.
#include <cstring>

#include "udp_listener.hpp"

namespace oscpkt {
namespace detail {

bool resolveListenAddress(const std::string& host, int port, sockaddr_in& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* entries = nullptr;
    const std::string service = std::to_string(port);
    const int rc = sys::resolve(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &entries);
    if (rc != 0 || entries == nullptr) {
        const char* text = rc != 0 ? sys::resolveErrorText(rc) : nullptr;
        error = host + ": " + (text != nullptr ? text : "no IPv4 address");
        sys::freeResolved(entries);
        return false;
    }
    std::memcpy(&out, entries->ai_addr, sizeof out);
    sys::freeResolved(entries);
    return true;
}

}  // namespace detail
}  // namespace oscpkt
