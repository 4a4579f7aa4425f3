// The stream's contract against what listeners are promised, written out
// by hand (listener_table.hpp): every address and type, the rows the
// companions name, and the size a real writer gives the bundle.
#include <gtest/gtest.h>

#include <string>

#include "contract.hpp"
#include "listener_table.hpp"
#include "oscpkt.hpp"

namespace {

TEST(StreamContract, EveryValueHasTheListenersAddressAndType) {
    // 52 is two hands of 26 rows. Both hands share one list of types, so the tag is looked up by k
    // % 26, while the address needs the full index.
    for (std::size_t k = 0; k < 52; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::string(trackosc::addressOf(k)), listenerAddress(k));
        EXPECT_EQ(static_cast<char>(trackosc::tagOf(k)), listenerTag(k % 26));
    }
}

TEST(StreamContract, NamedRowsPointAtTheirItems) {
    namespace row = trackosc::row;
    // Only left-hand addresses are listed; the loop derives the right-hand ones. Offsets such as
    // position + 2 or matrix + 8 check the last item of a group, so a group of the wrong length is
    // noticed too.
    const struct {
        std::size_t row;
        const char* left;
    } cases[] = {
        {row::position, "/l/p/x"},       {row::position + 2, "/l/p/z"}, {row::joystick, "/l/j/x"},
        {row::joystick + 1, "/l/j/y"},   {row::trigger, "/l/t/t"},      {row::buttons, "/l/b/1"},
        {row::buttons + row::buttonCount - 1, "/l/b/j"},                {row::quaternion, "/l/r/x"},
        {row::quaternion + 3, "/l/r/q"}, {row::matrix, "/l/0/0"},       {row::matrix + 5, "/l/1/2"},
        {row::matrix + 8, "/l/2/2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trackosc::addressOf(trackosc::valueIndex(0, c.row)), c.left);
        std::string right = c.left;
        // Character 1 is the hand letter, so "/l/p/x" becomes "/r/p/x".
        right[1] = 'r';
        EXPECT_EQ(trackosc::addressOf(trackosc::valueIndex(1, c.row)), right);
    }
    const char* names[] = {"1", "2", "3", "4", "start", "bumper", "joystick"};
    for (std::size_t b = 0; b < row::buttonCount; ++b) EXPECT_EQ(trackosc::kButtonNames[b], names[b]);
}

TEST(StreamContract, ABundleOfTheseMessagesHasTheStatedSize) {
    oscpkt::PacketWriter w;
    w.startBundle(oscpkt::TimeTag::immediate());
    for (std::size_t k = 0; k < trackosc::kValues; ++k) {
        oscpkt::Message m(trackosc::addressOf(k), oscpkt::TimeTag::immediate());
        if (trackosc::tagOf(k) == trackosc::Tag::float32)
            m.pushFloat(1.0f);
        else
            m.pushInt32(1);
        w.addMessage(m);
    }
    ASSERT_TRUE(w.isOk());
    // The bundle header takes 16 bytes. Each message takes 20: 4 for its size, 8 for a
    // six-character address with its padding, 4 for the type tags and 4 for the value. 16 + 52 *
    // 20 = 1056.
    EXPECT_EQ(w.packetSize(), 1056u);
    EXPECT_EQ(trackosc::kBundleBytes, 1056u);
}

}  // namespace
