// Resolution for the companions, alike on every platform: getaddrinfo's
// codes mean the same under Windows Sockets.
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "udp_sender.hpp"

namespace oscpkt {
namespace {

ResolveError kindOf(int code) {
    switch (code) {
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
            return ResolveError::notFound;
        default:
            // EAI_AGAIN above all, but also a resolver that fails for
            // reasons of its own (EAI_FAIL, EAI_SYSTEM, no memory): none
            // of them says the name will not work later.
            return ResolveError::temporary;
    }
}

}  // namespace

namespace detail {

sockaddr_in toSockaddr(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

}  // namespace detail

bool isLocalAddress(std::uint32_t address) {
    // Binding succeeds for this computer's addresses only, which is all a
    // wildcard listener receives on.
    sys::SocketsLayer layer;
    const sys::SocketHandle s = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (s == sys::kInvalidSocket) return false;
    const sockaddr_in a = detail::toSockaddr({address, 0});
    const bool local = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    sys::closeSocket(s);
    return local;
}

Resolved resolveIPv4(const std::string& host, int port) {
    sys::SocketsLayer layer;
    Resolved result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* entries = nullptr;
    const std::string service = std::to_string(port);
    const int rc = sys::resolve(host.c_str(), service.c_str(), &hints, &entries);
    if (rc != 0) {
        result.error = kindOf(rc);
        const char* text = sys::resolveErrorText(rc);
        result.text = text != nullptr ? text : "the resolver failed";
        return result;
    }
    for (const addrinfo* e = entries; e != nullptr; e = e->ai_next) {
        if (e->ai_family != AF_INET || e->ai_addrlen < static_cast<sys::AddressLength>(sizeof(sockaddr_in))) continue;
        sockaddr_in a;
        std::memcpy(&a, e->ai_addr, sizeof a);
        result.endpoints.push_back({ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)});
    }
    sys::freeResolved(entries);
    if (result.endpoints.empty()) {
        result.error = ResolveError::notFound;
        result.text = "no IPv4 address";
    }
    return result;
}

}  // namespace oscpkt
