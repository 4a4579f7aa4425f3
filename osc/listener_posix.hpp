// What the POSIX receiving sockets share: the listener here takes one
// datagram a call, the tap's intake a batch (recvmmsg); both bind, wait and
// read each datagram's stamps the same way.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "udp_listener.hpp"

namespace oscpkt::detail {

// A bound IPv4 socket with the kernel's receive stamps, the destination
// address and a large receive buffer; -1 with `error` set on failure.
int openListeningSocket(const std::string& host, int port, std::uint32_t& boundAddress, std::uint16_t& boundPort,
                        std::string& error);

// Waits up to `timeoutNs` (negative: without limit) until `fd` is readable
// or a stop is requested: `datagram` when it is readable.
ReceiveResult waitReadable(int fd, std::int64_t timeoutNs);

// The control space a received header needs for what the socket was given.
constexpr std::size_t kListenControlSize = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));

// One received datagram's description from its header: size, source, the
// kernel's stamp (read now where it has none) and the destination address.
void readReceived(const msghdr& header, std::size_t size, const sockaddr_in& source, std::uint32_t boundAddress,
                  Datagram& out);

}  // namespace oscpkt::detail
