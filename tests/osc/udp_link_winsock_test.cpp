// What the link does differently on Windows Sockets, run under Wine: the
// sockets layer is started by each link and cleaned up by it, sockets are
// closed with closesocket, and the resolver's text comes from Winsock.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "udp_receiver.hpp"
#include "udp_socket.hpp"

namespace {

// True while some WSAStartup of this process is still in force.
bool winsockUp() {
    // Creating a socket is the probe, because it fails with WSANOTINITIALISED when no startup is
    // in force. Any other error still means that the layer is up, so only that code counts as
    // down.
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return ::WSAGetLastError() != WSANOTINITIALISED;
    ::closesocket(s);
    return true;
}

TEST(WinsockLinkTest, EachLinkStartsTheSocketsLayerAndCleansItUp) {
    // Winsock counts startups for the whole process. A reference held elsewhere would keep the
    // probe true after the links are gone.
    ASSERT_FALSE(winsockUp()) << "nothing else in this test may hold Winsock";
    {
        oscpkt::UdpSocket link;
        EXPECT_TRUE(link.isOk()) << link.errorMessage();
        EXPECT_TRUE(winsockUp());
        {
            // Takes the socket, if there is one, but starts the layer for itself. When this scope
            // ends it gives back only its own reference.
            oscpkt::UdpSocket second(std::move(link));
            EXPECT_TRUE(winsockUp());
        }
        EXPECT_TRUE(winsockUp()) << "the moved-from link still holds its own reference";
    }
    EXPECT_FALSE(winsockUp()) << "every WSAStartup is matched by one WSACleanup";
}

TEST(WinsockLinkTest, SendsOneDatagramByteForByte) {
    UdpReceiver receiver;
    oscpkt::UdpSocket link;
    ASSERT_TRUE(link.connectTo("localhost", receiver.port(), oscpkt::kIPv4Only)) << link.errorMessage();
    sockaddr_storage local{};
    // Winsock takes the length as an int, where POSIX uses socklen_t.
    int len = sizeof local;
    ASSERT_EQ(::getsockname(link.nativeHandle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.ss_family, AF_INET);
    std::vector<unsigned char> sent(1056);
    // Bytes run 1, 14, 27 and so on; 13 is odd, so the pattern repeats only after 256 bytes and a
    // shifted packet is noticed.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 13 + 1);
    ASSERT_TRUE(link.sendPacket(sent.data(), static_cast<std::uint32_t>(sent.size())));
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(receiver.receive(got, 2000));
    EXPECT_EQ(got, sent);
}

// A child process must not inherit the link; socket() alone would let it.
TEST(WinsockLinkTest, TheLinksSocketIsNotInheritable) {
    UdpReceiver receiver;
    oscpkt::UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only)) << link.errorMessage();
    DWORD flags = 0;
    // A SOCKET is an integer type in the headers while this call wants a HANDLE, hence the cast.
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(link.nativeHandle()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // The control for the check above: a socket made with plain socket() must show the inherit
    // flag. If it did not, the zero seen for the link would prove nothing.
    const SOCKET plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(plain, INVALID_SOCKET);
    DWORD plainFlags = 0;
    ::GetHandleInformation(reinterpret_cast<HANDLE>(plain), &plainFlags);
    ::closesocket(plain);
    EXPECT_NE(plainFlags & HANDLE_FLAG_INHERIT, 0u) << "this check could not tell the difference";
}

TEST(WinsockLinkTest, ReconnectClosesTheOldSocketWithClosesocket) {
    UdpReceiver receiver;
    oscpkt::UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    // Kept to probe the old socket later. Windows may hand out the same value again, and then old
    // names the new socket and is left unchecked.
    const SOCKET old = link.nativeHandle();
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    if (old != link.nativeHandle()) {
        int type = 0, len = sizeof type;
        EXPECT_EQ(::getsockopt(old, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), SOCKET_ERROR);
        // Read straight after the failing call, before another Winsock call can replace the code.
        // WSAENOTSOCK says that the handle is no longer a socket at all.
        EXPECT_EQ(::WSAGetLastError(), WSAENOTSOCK);
    }
}

TEST(WinsockLinkTest, UnresolvableHostStoresWinsocksText) {
    oscpkt::UdpSocket link;
    EXPECT_FALSE(link.connectTo("no-such-host.invalid", 7022, oscpkt::kIPv4Only));
    EXPECT_FALSE(link.errorMessage().empty());
    // "connect failed" belongs to a walk that ran out of entries. A different text shows that the
    // failure came from the resolver.
    EXPECT_NE(link.errorMessage(), "connect failed");
    const std::string first = link.errorMessage();
    const unsigned char data[4] = {};
    EXPECT_FALSE(link.sendPacket(data, sizeof data));
    EXPECT_EQ(link.errorMessage(), first);
}

// This text also shows that the layer started, since a startup failure would have been stored
// first and kept.
TEST(WinsockLinkTest, SendBeforeConnectIsNotOpened) {
    oscpkt::UdpSocket link;
    const unsigned char data[4] = {};
    EXPECT_FALSE(link.sendPacket(data, sizeof data));
    EXPECT_EQ(link.errorMessage(), "not opened..");
}

}  // namespace
