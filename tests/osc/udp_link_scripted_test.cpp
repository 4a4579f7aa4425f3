// The link's rules over scripted system calls: the resolver walk, the
// first-failure rule, and what happens to the socket after each failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_sockets.hpp"
#include "udp_socket.hpp"

using oscpkt::UdpSocket;
using scripted::Entry;
using scripted::Sockets;

namespace {

// Only the first three bytes are non-zero, and no test here looks at them: the link just needs a
// non-null pointer and a size of 16.
const unsigned char kData[16] = {1, 2, 3};

class ScriptedLinkTest : public ::testing::Test {
protected:
    // The script is shared by all tests in the process, so it is cleared before and after each
    // one. Otherwise a failure code set by one test would reach the next.
    void SetUp() override { scripted::reset(); }
    void TearDown() override { scripted::reset(); }
    Sockets& os() { return scripted::sockets(); }
    // Works on a copy, so the record itself stays whole. Construct a link before calling this:
    // erasing from an empty list is undefined, and the dropped entry is taken to be "startup"
    // without a check.
    std::vector<std::string> callsAfterStartup() {
        std::vector<std::string> c = os().calls;
        c.erase(c.begin());  // "startup"
        return c;
    }
};

TEST_F(ScriptedLinkTest, ResolvesWithTheHintsTheFamilyOptionGives) {
    struct Case { int option; int family; };
    // Options 1 and 2 each name a family; 0, 3 and -1 stand for the rest and must leave the choice
    // open.
    for (const Case c : {Case{1, AF_INET}, Case{2, AF_INET6}, Case{0, AF_UNSPEC}, Case{3, AF_UNSPEC}, Case{-1, AF_UNSPEC}}) {
        scripted::reset();
        // Set after the reset, which would otherwise wipe the entries.
        os().entries = {{AF_INET}};
        UdpSocket link;
        link.connectTo("localhost", 7022, c.option);
        EXPECT_EQ(os().lastHints.ai_family, c.family) << "option " << c.option;
        EXPECT_EQ(os().lastHints.ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(os().lastHints.ai_protocol, 0);
        EXPECT_EQ(os().lastHints.ai_flags, 0);
        EXPECT_EQ(os().lastNode, "localhost");
        EXPECT_EQ(os().lastService, "7022");
    }
}

TEST_F(ScriptedLinkTest, PortGoesToTheResolverAsSignedDecimalText) {
    os().entries = {{AF_INET}};
    UdpSocket link;
    // The port must reach the resolver without being cut to 16 bits: 70000 stays "70000", where a
    // narrowed value would read "4464".
    link.connectTo("h", -1, 1);
    EXPECT_EQ(os().lastService, "-1");
    link.connectTo("h", 70000, 1);
    EXPECT_EQ(os().lastService, "70000");
}

TEST_F(ScriptedLinkTest, WalkStopsAtTheFirstEntryThatConnects) {
    // The first flag makes socket creation fail and the second makes connect fail. Entries 0 and 1
    // cover one failure each, entry 2 succeeds, and entry 3 is there to show that it is left
    // alone.
    os().entries = {Entry{AF_INET, true, false}, Entry{AF_INET, false, true}, Entry{AF_INET}, Entry{AF_INET}};
    UdpSocket link;
    EXPECT_TRUE(link.connectTo("localhost", 7022, 1));
    EXPECT_TRUE(link.isOk());
    const std::vector<std::string> expected = {
        "resolve",
        "socket 0 inet dgram",                  // no socket: next entry
        "socket 1 inet dgram", "connect 1", "close 1",  // refused: closed, next entry
        "socket 2 inet dgram", "connect 2",     // connected: the walk ends here
        "free",
    };
    EXPECT_EQ(callsAfterStartup(), expected);
    // Handle 1 was closed when its connect was refused, so the open one is handle 2.
    EXPECT_EQ(os().openHandles.size(), 1u);
}

TEST_F(ScriptedLinkTest, NoEntryConnectsLeavesNoSocketOpen) {
    // Both kinds of failure are mixed, and the last entry is a refused connect, so its socket has
    // to be closed even though no further entry follows.
    os().entries = {Entry{AF_INET, false, true}, Entry{AF_INET6, true, false}, Entry{AF_INET, false, true}};
    UdpSocket link;
    EXPECT_FALSE(link.connectTo("localhost", 7022, 0));
    EXPECT_EQ(link.errorMessage(), "connect failed");
    EXPECT_TRUE(os().openHandles.empty());
    // The resolver's list is released once on the failing path too.
    EXPECT_EQ(scripted::count("free"), 1);
    EXPECT_FALSE(link.isOpen());
}

TEST_F(ScriptedLinkTest, EmptyResolverListIsConnectFailed) {
    // The resolver succeeds here but returns nothing, so the text has to come from the link and
    // not from the resolver.
    os().entries = {};
    UdpSocket link;
    EXPECT_FALSE(link.connectTo("localhost", 7022, 1));
    EXPECT_EQ(link.errorMessage(), "connect failed");
    EXPECT_EQ(scripted::count("socket"), 0);
}

TEST_F(ScriptedLinkTest, ResolverFailureStoresItsTextAndOpensNothing) {
    os().resolveCode = -2;
    os().resolveText = "Name or service not known";
    UdpSocket link;
    EXPECT_FALSE(link.connectTo("nowhere", 7022, 1));
    EXPECT_EQ(link.errorMessage(), "Name or service not known");
    EXPECT_EQ(scripted::count("socket"), 0);
    EXPECT_EQ(scripted::count("free"), 0) << "no list to release";
}

TEST_F(ScriptedLinkTest, AfterAFailedConnectSendsMakeNoSystemCall) {
    os().resolveCode = -2;
    UdpSocket link;
    link.connectTo("nowhere", 7022, 1);
    // A copy of the text, so the comparison after the three sends would notice a replaced message.
    const std::string first = link.errorMessage();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(link.sendPacket(kData, sizeof kData));
    EXPECT_EQ(scripted::count("send"), 0);
    EXPECT_EQ(link.errorMessage(), first);
}

// isOk() goes by the stored text alone. With an empty text the failure leaves no trace there, so
// the next send finds neither a text nor a socket and stores its own message.
TEST_F(ScriptedLinkTest, EmptyResolverTextStillFailsSendsThenNotOpened) {
    os().resolveCode = -2;
    os().resolveText = "";
    UdpSocket link;
    EXPECT_FALSE(link.connectTo("nowhere", 7022, 1));
    EXPECT_TRUE(link.isOk()) << "an empty text means usable";
    EXPECT_FALSE(link.sendPacket(kData, sizeof kData));
    EXPECT_EQ(link.errorMessage(), "not opened..");
    EXPECT_EQ(scripted::count("send"), 0);
}

// The error text is compared as a string, so a null pointer from the resolver has to become ""
// before it is stored.
TEST_F(ScriptedLinkTest, NullResolverTextIsTreatedAsEmpty) {
    os().resolveCode = -2;
    os().resolveText = nullptr;
    UdpSocket link;
    EXPECT_FALSE(link.connectTo("nowhere", 7022, 1));
    EXPECT_EQ(link.errorMessage(), "");
}

TEST_F(ScriptedLinkTest, FailedOrShortSendsKeepTheSocketAndTheNextSendGoesOut) {
    os().entries = {{AF_INET}};
    // One outcome is used up per send, in this order. A short count is a failure just like an
    // error, yet neither may close the socket or store a text, or the third send would not go out.
    os().sends = {Sockets::error, Sockets::shortCount, Sockets::whole};
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("localhost", 7022, 1));
    EXPECT_FALSE(link.sendPacket(kData, sizeof kData));
    EXPECT_FALSE(link.sendPacket(kData, sizeof kData));
    EXPECT_TRUE(link.sendPacket(kData, sizeof kData));
    EXPECT_EQ(scripted::count("send"), 3);
    EXPECT_EQ(scripted::count("close"), 0);
    EXPECT_TRUE(link.isOk());
}

TEST_F(ScriptedLinkTest, NullDataOrZeroSizeMakesNoCall) {
    os().entries = {{AF_INET}};
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("localhost", 7022, 1));
    // A null pointer with a real size and a real pointer with size zero are refused separately,
    // before the system is reached.
    EXPECT_FALSE(link.sendPacket(nullptr, 16));
    EXPECT_FALSE(link.sendPacket(kData, 0));
    EXPECT_EQ(scripted::count("send"), 0);
    EXPECT_TRUE(link.isOk());
}

TEST_F(ScriptedLinkTest, ConnectToClosesTheHeldSocketFirstAndClearsTheError) {
    os().entries = {{AF_INET}};
    UdpSocket link;
    ASSERT_TRUE(link.connectTo("localhost", 7022, 1));
    // Clearing the record makes front() the first call of the second connectTo. No "startup" comes
    // before it, because the link already exists.
    os().calls.clear();
    os().resolveCode = -2;
    os().resolveText = "first";
    EXPECT_FALSE(link.connectTo("nowhere", 7022, 1));
    // Handle 0 is the socket of the first connect. It is closed before the resolver is asked, so a
    // failed reconnect leaves the link without a socket.
    EXPECT_EQ(os().calls.front(), "close 0");
    EXPECT_EQ(link.errorMessage(), "first");
    // The entries are still in place, so setting the code back to 0 is enough for the walk to
    // succeed.
    os().resolveCode = 0;
    EXPECT_TRUE(link.connectTo("localhost", 7022, 1));
    EXPECT_TRUE(link.isOk());
}

TEST_F(ScriptedLinkTest, SocketsLayerFailureIsReportedAndTheNextConnectGoesAhead) {
    // Has to be set before the link is constructed, since the constructor is what starts the
    // layer.
    os().layerStarts = false;
    os().entries = {{AF_INET}};
    UdpSocket link;
    EXPECT_EQ(link.errorMessage(), "winsock failed to initialise");
    EXPECT_FALSE(link.sendPacket(kData, sizeof kData));
    EXPECT_EQ(link.errorMessage(), "winsock failed to initialise") << "the first text stays";
    // connectTo clears the stored startup text and does not refuse because of it.
    EXPECT_TRUE(link.connectTo("localhost", 7022, 1));
    EXPECT_TRUE(link.isOk());
}

TEST_F(ScriptedLinkTest, EveryLinkHoldsTheSocketsLayerUntilItIsGone) {
    os().entries = {{AF_INET}};
    {
        UdpSocket a;
        ASSERT_TRUE(a.connectTo("localhost", 7022, 1));
        UdpSocket b(std::move(a));
        // The move hands over the socket but not the layer reference: a keeps its own and b takes
        // a second one, giving 2.
        EXPECT_EQ(os().layerReferences, 2);
        EXPECT_EQ(scripted::count("close"), 0);
    }
    // Both links are gone here, and each has given back its own reference.
    EXPECT_EQ(os().layerReferences, 0);
    EXPECT_EQ(scripted::count("close"), 1) << "the socket is closed once, by its owner";
    EXPECT_TRUE(os().openHandles.empty());
}

}  // namespace
