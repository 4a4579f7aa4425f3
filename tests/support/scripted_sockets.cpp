// Stands in for sockets_posix.cpp in the link's scripted tests.
#include "scripted_sockets.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace scripted {
namespace {

Sockets g_sockets;

// The resolver's list, built from the script; freeResolved releases it.
struct ResolvedList {
    std::vector<addrinfo> nodes;
    std::vector<sockaddr_storage> addresses;
};
ResolvedList* g_list = nullptr;
int g_nextHandle = 100;

// openSocket builds a handle as entry index times 1000 plus a running number from 100, so entry 2
// first gets 2100 and the division gives 2 back. This holds while the running number stays below
// 1000.
int handleEntry(int handle) { return handle / 1000; }

}  // namespace

Sockets& sockets() { return g_sockets; }

// Call it only when no resolved list is still in use, since the list's nodes and addresses die
// here.
void reset() {
    g_sockets = Sockets{};
    delete g_list;
    g_list = nullptr;
    g_nextHandle = 100;
}

// A match must start at position 0, so "connect" counts "connect 0" and "connect 1", and "free"
// also counts "free(null)".
int count(const std::string& prefix) {
    return static_cast<int>(std::count_if(g_sockets.calls.begin(), g_sockets.calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

}  // namespace scripted

namespace oscpkt {
namespace sys {

using scripted::g_sockets;

// started_ keeps the script's answer from construction, so the destructor drops a reference only
// if this object took one, even if layerStarts has changed since.
SocketsLayer::SocketsLayer() : started_(g_sockets.layerStarts) {
    g_sockets.calls.push_back("startup");
    if (started_) ++g_sockets.layerReferences;
}
// A copy starts the layer again, logging its own "startup" and taking its own reference, which
// keeps the count balanced when both objects are destroyed.
SocketsLayer::SocketsLayer(const SocketsLayer&) : SocketsLayer() {}
SocketsLayer::~SocketsLayer() {
    g_sockets.calls.push_back("cleanup");
    if (started_) --g_sockets.layerReferences;
}

int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    g_sockets.calls.push_back("resolve");
    // The arguments are recorded before the scripted failure, so a test can check them either way;
    // all three must be non-null.
    g_sockets.lastNode = node;
    g_sockets.lastService = service;
    g_sockets.lastHints = *hints;
    if (g_sockets.resolveCode != 0) return g_sockets.resolveCode;
    auto* list = new scripted::ResolvedList;
    const std::size_t n = g_sockets.entries.size();
    // Both vectors get their full size before the loop, because ai_addr and ai_next point into
    // them and later growth would leave those pointers dangling.
    list->nodes.resize(n);
    list->addresses.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        addrinfo& ai = list->nodes[i];
        ai = addrinfo{};
        ai.ai_family = g_sockets.entries[i].family;
        ai.ai_socktype = SOCK_DGRAM;
        ai.ai_protocol = static_cast<int>(i);  // tells the entries apart in openSocket
        list->addresses[i] = sockaddr_storage{};
        list->addresses[i].ss_family = static_cast<sa_family_t>(ai.ai_family);
        ai.ai_addr = reinterpret_cast<sockaddr*>(&list->addresses[i]);
        ai.ai_addrlen = ai.ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ai.ai_next = i + 1 < n ? &list->nodes[i + 1] : nullptr;
    }
    // One list lives at a time: a second successful resolve invalidates the first one's result.
    delete scripted::g_list;
    scripted::g_list = list;
    *result = n == 0 ? nullptr : list->nodes.data();
    return 0;
}

// Only logs the call; the memory stays with g_list until the next successful resolve or reset.
void freeResolved(addrinfo* list) {
    g_sockets.calls.push_back(list == nullptr ? "free(null)" : "free");
}

const char* resolveErrorText(int) { return g_sockets.resolveText; }

SocketHandle openSocket(int family, int type, int protocol) {
    g_sockets.calls.push_back("socket " + std::to_string(protocol) + (family == AF_INET ? " inet" : " inet6") +
                              (type == SOCK_DGRAM ? " dgram" : " other"));
    // The protocol is the entry's index and must lie within entries. A scripted failure uses up no
    // handle number.
    if (g_sockets.entries[static_cast<std::size_t>(protocol)].socketFails) return kInvalidSocket;
    const int handle = protocol * 1000 + scripted::g_nextHandle++;
    g_sockets.openHandles.push_back(handle);
    return handle;
}

bool connectSocket(SocketHandle socket, const sockaddr*, AddressLength) {
    const int entry = scripted::handleEntry(socket);
    g_sockets.calls.push_back("connect " + std::to_string(entry));
    return !g_sockets.entries[static_cast<std::size_t>(entry)].connectFails;
}

void closeSocket(SocketHandle socket) {
    g_sockets.calls.push_back("close " + std::to_string(scripted::handleEntry(socket)));
    auto& open = g_sockets.openHandles;
    open.erase(std::remove(open.begin(), open.end(), socket), open.end());
}

SendResult sendDatagram(SocketHandle, const void*, std::uint32_t) {
    g_sockets.calls.push_back("send");
    auto& script = g_sockets.sends;
    // The datagram's size and content play no part; each scripted outcome serves one send.
    if (script.empty()) return SendResult::sent;
    const auto outcome = script.front();
    script.erase(script.begin());
    switch (outcome) {
        case scripted::Sockets::whole: return SendResult::sent;
        case scripted::Sockets::shortCount: return SendResult::shortCount;
        default: return SendResult::failed;
    }
}

}  // namespace sys
}  // namespace oscpkt
