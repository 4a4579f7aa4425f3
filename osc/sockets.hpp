// The few operating-system socket calls the link makes, behind one interface.
// sockets_posix.cpp and sockets_win32.cpp implement it; tests may link a
// scripted implementation instead to provoke failures a real network won't.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// Before the first Windows header: without NOMINMAX, <windows.h> defines
// min and max as macros, which break std::min, std::max and
// numeric_limits<>::max in every file that includes this one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace oscpkt {
namespace sys {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kInvalidSocket = INVALID_SOCKET;
using AddressLength = int;
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
using AddressLength = socklen_t;
#endif

// Holds the system's sockets layer up for as long as it lives: WSAStartup
// and WSACleanup on Windows, nothing elsewhere. A copy holds its own
// reference, so every link brings the layer up and takes it down itself.
// Assignment is not offered: the object already holds its reference, and a
// copied flag would pair a WSACleanup with no WSAStartup.
class SocketsLayer {
public:
    SocketsLayer();
    SocketsLayer(const SocketsLayer&);
    SocketsLayer& operator=(const SocketsLayer&) = delete;
    ~SocketsLayer();
    bool started() const { return started_; }

private:
    bool started_;
};

// getaddrinfo, freeaddrinfo and gai_strerror.
int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeResolved(addrinfo* list);
const char* resolveErrorText(int code);

SocketHandle openSocket(int family, int type, int protocol);
bool connectSocket(SocketHandle socket, const sockaddr* address, AddressLength length);
void closeSocket(SocketHandle socket);

enum class SendResult { sent, shortCount, failed };
// One send with flags 0. An interrupted call, which sent nothing, is repeated.
SendResult sendDatagram(SocketHandle socket, const void* data, std::uint32_t size);

}  // namespace sys
}  // namespace oscpkt
