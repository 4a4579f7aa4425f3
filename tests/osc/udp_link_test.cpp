// The link over the system's real sockets, talking to a receiver on loopback.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "bytes.hpp"
#include "udp_receiver.hpp"
#include "udp_socket.hpp"

using oscpkt::UdpSocket;

namespace {

// Bytes run 3, 10, 17 and so on, wrapping past 255. Since 7 is odd, all 256 values appear before
// the pattern repeats, so a shifted or cut packet does not compare equal.
Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// Asks the system instead of trusting the link. The storage type has room for either family, and
// -1 matches no address family, so a failed call also fails the caller's check.
int familyOf(const UdpSocket& link) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(link.nativeHandle(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
    return local.ss_family;
}

// The result of the call is not looked at: on failure type stays 0, which is not SOCK_DGRAM.
int socketType(const UdpSocket& link) {
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(link.nativeHandle(), SOL_SOCKET, SO_TYPE, &type, &len);
    return type;
}

// Valid for IPv4 links only. Returns the port in host byte order, or 0 if the call fails or
// nothing is bound yet.
std::uint16_t localPort(const UdpSocket& link) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(link.nativeHandle(), reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
}

// The bytes are copied into a sockaddr_in instead of casting the reference, which keeps clear of
// the aliasing rules. The result only makes sense for an IPv4 destination.
std::uint16_t destinationPort(const UdpSocket& link) {
    sockaddr_in d{};
    std::memcpy(&d, &link.destination(), sizeof d);
    return ntohs(d.sin_port);
}

// A port that nothing listens on: bound once by us, then released.
std::uint16_t freePort() {
    UdpReceiver r;
    return r.port();
}

// isOk() and isOpen() are separate answers: a new link has no stored error and no socket either.
TEST(UdpLinkTest, NewLinkIsIdle) {
    UdpSocket link;
    EXPECT_TRUE(link.isOk());
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.errorMessage(), "");
}

TEST(UdpLinkTest, LocalhostWithFamilyOneIsAnIPv4DatagramSocket) {
    UdpReceiver receiver;
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("localhost", receiver.port(), oscpkt::kIPv4Only)) << link.errorMessage();
    EXPECT_TRUE(link.isOk());
    EXPECT_TRUE(link.isOpen());
    // With family option 1 an IPv6 entry for "localhost" is never tried.
    EXPECT_EQ(familyOf(link), AF_INET);
    EXPECT_EQ(socketType(link), SOCK_DGRAM);
    EXPECT_EQ(link.destination().ss_family, AF_INET);
    // Port 0 was not asked for anywhere: the receiver reports the port it was given, and the link
    // must store that same number.
    EXPECT_EQ(destinationPort(link), receiver.port());
    EXPECT_NE(localPort(link), 0) << "the system picks the local port at connect";
    // A program the host process starts must not inherit the link.
    EXPECT_NE(::fcntl(link.nativeHandle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UdpLinkTest, EachSendIsOneDatagramByteForByte) {
    UdpReceiver receiver;
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    // From a single byte up to 9000, which is above the usual 1500-byte Ethernet MTU; 1056 is the
    // size of a full bundle.
    for (std::size_t size : {1u, 16u, 1056u, 9000u}) {
        const Bytes sent = pattern(size);
        ASSERT_TRUE(link.sendPacket(sent.data(), static_cast<std::uint32_t>(sent.size())));
        Bytes got;
        ASSERT_TRUE(receiver.receive(got, 1000)) << size;
        EXPECT_EQ(got, sent) << size;
    }
    // Runs after all four sizes were read one by one, so anything that still arrives is a
    // duplicate or a fragment.
    Bytes extra;
    EXPECT_FALSE(receiver.receive(extra, 50)) << "a send must not split or repeat";
}

// Unlike a failed send on an open socket, a send with no socket does store a text, so isOk() turns
// false.
TEST(UdpLinkTest, SendBeforeConnectFailsWithNotOpened) {
    UdpSocket link;
    const Bytes data = pattern(16);
    EXPECT_FALSE(link.sendPacket(data.data(), 16));
    EXPECT_EQ(link.errorMessage(), "not opened..");
    EXPECT_FALSE(link.isOk());
}

TEST(UdpLinkTest, NullOrEmptyPacketSendsNothingAndStoresNothing) {
    UdpReceiver receiver;
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    const Bytes data = pattern(16);
    // The size is plausible here, so only the null check can stop the call from reading through
    // the pointer.
    EXPECT_FALSE(link.sendPacket(nullptr, 1056));
    EXPECT_FALSE(link.sendPacket(data.data(), 0));
    EXPECT_TRUE(link.isOk());
    Bytes got;
    // Nothing may arrive, not even an empty datagram, which UDP would allow for the zero-size
    // call.
    EXPECT_FALSE(receiver.receive(got, 50));
    // The next cycle is unaffected.
    EXPECT_TRUE(link.sendPacket(data.data(), 16));
    ASSERT_TRUE(receiver.receive(got, 1000));
    EXPECT_EQ(got, data);
}

// connectTo failures: false, no socket, a stored text that later sends keep.
struct ConnectFailure {
    const char* name;
    const char* host;
    // Passed to connectTo as its family option.
    int family;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConnectFailure. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConnectFailure& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public ::testing::TestWithParam<ConnectFailure> {};

// Two failures in a row must not overwrite each other: connectTo stores the reason, and a send
// that finds a text already there fails without putting "not opened.." in its place.
TEST_P(ConnectFailureTest, LaterSendsFailAndKeepTheFirstText) {
    const ConnectFailure& c = GetParam();
    UdpSocket link;
    EXPECT_FALSE(link.connectTo(c.host, 7022, c.family));
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.isOk());
    // The resolver's own text, whatever the platform words it as.
    EXPECT_NE(link.errorMessage(), "not opened..");
    const std::string first = link.errorMessage();
    const Bytes data = pattern(1056);
    // Repeated, so that a text that changes only on a later send is noticed as well.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(link.sendPacket(data.data(), 1056));
    EXPECT_EQ(link.errorMessage(), first);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ConnectFailureTest,
    ::testing::Values(ConnectFailure{"Unresolvable", "no-such-host.invalid", oscpkt::kIPv4Only},
                      ConnectFailure{"IPv6HostWithFamilyOne", "::1", oscpkt::kIPv4Only},
                      ConnectFailure{"IPv4HostWithFamilyTwo", "127.0.0.1", oscpkt::kIPv6Only}),
    [](const ::testing::TestParamInfo<ConnectFailure>& info) { return std::string(info.param.name); });

// With no family requested, the literal IPv4 address decides, so the socket comes out as AF_INET
// for each option.
TEST(UdpLinkTest, FamilyOptionsOtherThanOneAndTwoTakeAnyFamily) {
    UdpReceiver receiver;
    for (int option : {0, 3, -1}) {
        UdpSocket link;
        EXPECT_TRUE(link.connectTo("127.0.0.1", receiver.port(), option)) << option;
        EXPECT_EQ(familyOf(link), AF_INET) << option;
    }
}

// On a connected UDP socket the refusal of one datagram surfaces as an error on a later call. A
// send can therefore fail because of the packet before it, which is why such failures must not
// stop the link.
TEST(UdpLinkTest, NoListenerNeverStopsTheLinkAndALaterListenerReceives) {
    const std::uint16_t port = freePort();
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", port, oscpkt::kIPv4Only));
    const Bytes data = pattern(1056);
    int failures = 0;
    // Counts failures without expecting a fixed number, since it depends on when each refusal
    // comes back. The first send has no earlier packet to be blamed for.
    for (int i = 0; i < 20; ++i) failures += link.sendPacket(data.data(), 1056) ? 0 : 1;
    // Linux reports the ICMP port unreachable on the next send: some fail.
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(link.isOpen());
    EXPECT_TRUE(link.isOk()) << "a failed send stores no text";

    // Takes the same port the link is already connected to, so no new connectTo is needed.
    UdpReceiver receiver(port);
    bool delivered = false;
    // A refusal left over from the loop above can use up the first send, so up to five tries are
    // allowed. The result of sendPacket is ignored on purpose; only arrival counts.
    for (int i = 0; i < 5 && !delivered; ++i) {
        link.sendPacket(data.data(), 1056);
        Bytes got;
        delivered = receiver.receive(got, 200) && got == data;
    }
    EXPECT_TRUE(delivered);
}

TEST(UdpLinkTest, ReconnectClosesTheOldSocket) {
    UdpReceiver first, second;
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", first.port(), oscpkt::kIPv4Only));
    // Noted before the reconnect, since the link only knows its current handle afterwards.
    const int oldHandle = link.nativeHandle();
    ASSERT_TRUE(link.connectTo("127.0.0.1", second.port(), oscpkt::kIPv4Only));
    const Bytes data = pattern(20);
    ASSERT_TRUE(link.sendPacket(data.data(), 20));
    Bytes got;
    EXPECT_TRUE(second.receive(got, 1000));
    // The first receiver is still listening, so silence there shows that the packet went to the
    // new destination alone.
    EXPECT_FALSE(first.receive(got, 50));
    // The old descriptor was released (the new one may reuse its number).
    if (oldHandle != link.nativeHandle()) {
        int type = 0;
        socklen_t len = sizeof type;
        // A closed descriptor makes getsockopt fail. If the number was reused it names the new
        // socket, and the check would say nothing about the old one.
        EXPECT_NE(::getsockopt(oldHandle, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    }
}

// connectTo lets go of the held socket before it resolves, so there is no falling back to the old
// connection. The receiver stays up to show that the later send does not reach it.
TEST(UdpLinkTest, FailedReconnectDropsTheWorkingSocket) {
    UdpReceiver receiver;
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    EXPECT_FALSE(link.connectTo("no-such-host.invalid", receiver.port(), oscpkt::kIPv4Only));
    const Bytes data = pattern(16);
    EXPECT_FALSE(link.sendPacket(data.data(), 16));
    Bytes got;
    EXPECT_FALSE(receiver.receive(got, 50));
    // The stored destination is cleared as well: family 0 is AF_UNSPEC, meaning no address.
    EXPECT_EQ(link.destination().ss_family, 0);
}

// Covers move construction and then move assignment. In both the socket changes owner without
// being closed, so sends keep reaching the same receiver with no reconnect.
TEST(UdpLinkTest, MovedLinkKeepsTheSocketAndTheSourceIsIdle) {
    UdpReceiver receiver;
    UdpSocket original;
    ASSERT_TRUE(original.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
    UdpSocket moved(std::move(original));
    EXPECT_FALSE(original.isOpen());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    const Bytes data = pattern(16);
    EXPECT_TRUE(moved.sendPacket(data.data(), 16));
    Bytes got;
    EXPECT_TRUE(receiver.receive(got, 1000));

    UdpSocket assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.sendPacket(data.data(), 16));
    EXPECT_TRUE(receiver.receive(got, 1000));
    // The source has no socket left, so its send fails and cannot go out through the one now held
    // by assigned.
    EXPECT_FALSE(moved.sendPacket(data.data(), 16));  // NOLINT(bugprone-use-after-move)
}

}  // namespace
