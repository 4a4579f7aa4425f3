// What each controller sample becomes on the wire: addresses, types and
// values of all 52 messages, fed by a scripted tracker.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "bytes.hpp"
#include "cycle.hpp"
#include "message_table.hpp"
#include "osc_decode.hpp"
#include "scripted_timer.hpp"
#include "scripted_tracker.hpp"
#include "udp_receiver.hpp"

namespace {

using trackosc::addControllerMessages;

// Gives the 16 floats of a record consecutive bit patterns from `base`: pos gets +0 to +2, rot_mat
// +3 to +11 row by row, rot_quat +12 to +15. A received value therefore names the field it came
// from. All other fields stay zero.
sixenseSample sampleWithFloatBits(std::uint32_t base) {
    sixenseSample s{};
    std::uint32_t next = base;
    auto put = [&](float& f) {
        // Copying the bytes puts the exact pattern into the float; an assignment from the integer
        // would convert its numeric value instead.
        std::memcpy(&f, &next, sizeof f);
        ++next;
    };
    for (float& f : s.pos) put(f);
    for (auto& row : s.rot_mat)
        for (float& f : row) put(f);
    for (float& f : s.rot_quat) put(f);
    return s;
}

// Tests reach the message code by two routes. `controllerMessages` calls addControllerMessages
// directly and decodes the writer's buffer, for checks on one controller's rows; `cycle` runs
// runCycle through a real socket, for checks on fetch order, storage and the whole datagram. The
// scripted tracker and timer are global, so SetUp resets them to keep one test's script out of the
// next.
class MessageTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::resetTracker();
        scripted::resetTimer();
    }

    // One controller's 26 messages added to a fresh bundle, decoded.
    std::vector<DecodedMessage> controllerMessages(int controller) {
        oscpkt::PacketWriter writer;
        writer.startBundle(oscpkt::TimeTag::immediate());
        // The vector index has to match the table row, since only a pointer to the first message
        // is passed on. Controller 1 starts at address 26, so its row 3 uses address 29.
        std::vector<oscpkt::Message> messages;
        for (std::size_t row = 0; row < trackosc::kRowsPerController; ++row)
            messages.emplace_back(expectedAddresses()[controller * 26 + row], oscpkt::TimeTag::immediate());
        addControllerMessages(controller, messages.data(), writer);
        DecodedBundle bundle;
        std::string why;
        // ASSERT macros need a function returning void, so failures here are recorded with EXPECT
        // and the caller still gets whatever was decoded.
        EXPECT_TRUE(decodeBundle(bytesOf(writer.packetData(), writer.packetSize()), bundle, why)) << why;
        EXPECT_EQ(bundle.messages.size(), 26u);
        return bundle.messages;
    }

    // A whole cycle through runCycle, received on loopback.
    DecodedBundle cycle(Bytes* raw = nullptr) {
        // The receiver has to exist before the cycle runs: its port is the one the link connects
        // to, and a datagram sent to an unbound port is lost.
        UdpReceiver receiver;
        oscpkt::UdpSocket link;
        EXPECT_TRUE(link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only));
        trackosc::runCycle(link);
        Bytes datagram;
        EXPECT_TRUE(receiver.receive(datagram, 1000));
        if (raw != nullptr) *raw = datagram;
        DecodedBundle bundle;
        std::string why;
        EXPECT_TRUE(decodeBundle(datagram, bundle, why)) << why;
        return bundle;
    }
};

TEST_F(MessageTableTest, TableHoldsTheAddressesInBundleOrder) {
    for (std::size_t row = 0; row < trackosc::kRowsPerController; ++row) {
        EXPECT_EQ(trackosc::messageTable[row].address[0], expectedAddresses()[row]);
        EXPECT_EQ(trackosc::messageTable[row].address[1], expectedAddresses()[26 + row]);
    }
}

TEST_F(MessageTableTest, CycleSendsTheFiftyTwoMessagesInOrderWithTheirTypes) {
    // The two bases are far enough apart that the 16 patterns of one controller never overlap
    // those of the other, so a value also tells which hand it belongs to.
    scripted::tracker().samples[0] = sampleWithFloatBits(0x40000000);
    scripted::tracker().samples[1] = sampleWithFloatBits(0x41000000);
    Bytes raw;
    const DecodedBundle bundle = cycle(&raw);
    ASSERT_EQ(raw.size(), 1056u);
    // The text "#bundle" with its terminating zero, then the 64-bit big-endian time tag 1, which
    // OSC defines as "immediately".
    const Bytes header = {0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 16), header);
    EXPECT_EQ(bundle.timeTag, 1u);
    ASSERT_EQ(bundle.messages.size(), 52u);
    for (std::size_t k = 0; k < 52; ++k) {
        EXPECT_EQ(bundle.messages[k].address, expectedAddresses()[k]) << k;
        EXPECT_EQ(bundle.messages[k].tags, std::string(1, expectedTagsPerController()[k % 26])) << k;
    }
    EXPECT_EQ(scripted::tracker().fetched, (std::vector<int>{0, 1}));
    // Controller 0's values were taken before controller 1's fetch overwrote the storage.
    EXPECT_EQ(bundle.messages[0].args[0], 0x40000000u);
    EXPECT_EQ(bundle.messages[26].args[0], 0x41000000u);
}

// Every float row forwards its record field bit for bit, under the right
// address; the field bits here are all different and include the values a
// conversion would disturb.
TEST_F(MessageTableTest, FloatRowsForwardTheirFieldBitForBit) {
    sixenseSample s = sampleWithFloatBits(0x3F800000);
    // A detour through arithmetic or double could alter these: setting the quiet bit of
    // 0x7FA00001, for example, gives 0x7FE00001. Comparing bits also matters because a NaN never
    // compares equal to itself as a float.
    const std::uint32_t specials[] = {0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FA00001u, 0xFFC12345u, 0x00000001u};
    std::memcpy(&s.pos[0], &specials[0], 4);       // -0.0
    std::memcpy(&s.pos[1], &specials[1], 4);       // +inf
    std::memcpy(&s.pos[2], &specials[2], 4);       // -inf
    std::memcpy(&s.rot_quat[0], &specials[3], 4);  // signalling NaN with payload
    std::memcpy(&s.rot_quat[3], &specials[4], 4);  // negative quiet NaN with payload
    std::memcpy(&s.rot_mat[2][2], &specials[5], 4);  // smallest subnormal
    scripted::tracker().samples[0] = s;

    // Expected bits per float row, read from the record's bytes at the
    // offsets listeners are promised.
    unsigned char record[sizeof s];
    // The expected values come from byte offsets rather than member names, so a field moved within
    // the struct makes the test fail even if the code still compiles.
    std::memcpy(record, &s, sizeof s);
    auto at = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, record + offset, 4);
        return v;
    };
    const std::vector<DecodedMessage> messages = controllerMessages(0);
    int floatRows = 0;
    for (std::size_t k = 0; k < 26; ++k) {
        const ListenerRow& row = kListenerRows[k];
        if (row.kind != 'f') continue;
        ++floatRows;
        // Messages are looked up by address, not by position; without `found`, a missing address
        // would skip the inner checks and pass unnoticed.
        bool found = false;
        for (const DecodedMessage& m : messages) {
            if (m.address != listenerAddress(k)) continue;
            found = true;
            EXPECT_EQ(m.tags, "f") << m.address;
            EXPECT_EQ(m.args.at(0), at(row.where)) << m.address;
        }
        EXPECT_TRUE(found) << listenerAddress(k);
    }
    // 3 position, 9 matrix and 4 quaternion values; the count keeps the loop from passing on a
    // table with too few float rows.
    EXPECT_EQ(floatRows, 16);
    EXPECT_EQ(messages[0].args[0], 0x80000000u) << "negative zero stays negative zero";
    EXPECT_EQ(messages[18].address, "/l/0/1");
    // Offset 16 is 12 bytes of position plus one float, holding 0x3F800004; a transposed matrix
    // would send element [1][0] from offset 24, which holds 0x3F800006.
    EXPECT_EQ(messages[18].args[0], at(16)) << "element [0][1] is not sent as [1][0]";
    EXPECT_EQ(messages[16].args[0], 0xFFC12345u);
}

struct ByteCase {
    unsigned char x, y, trigger;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; the casts make
// the bytes appear as numbers rather than characters.
void PrintTo(const ByteCase& c, std::ostream* os) { *os << int(c.x) << "," << int(c.y) << "," << int(c.trigger); }

class ByteRowsTest : public MessageTableTest, public ::testing::WithParamInterface<ByteCase> {};

// Controller 1 is alone in this bundle, so its rows count from 0 and /r/j/x is message 3, not 29.
TEST_P(ByteRowsTest, GoOutAsUnsignedIntegers) {
    const ByteCase c = GetParam();
    scripted::tracker().samples[1].joystick_x = c.x;
    scripted::tracker().samples[1].joystick_y = c.y;
    scripted::tracker().samples[1].trigger = c.trigger;
    const std::vector<DecodedMessage> m = controllerMessages(1);
    EXPECT_EQ(m[3].address, "/r/j/x");
    EXPECT_EQ(m[3].tags, "i");
    EXPECT_EQ(m[3].args[0], c.x);
    EXPECT_EQ(m[4].address, "/r/j/y");
    EXPECT_EQ(m[4].args[0], c.y);
    EXPECT_EQ(m[5].address, "/r/t/t");
    EXPECT_EQ(m[5].tags, "i");
    EXPECT_EQ(m[5].args[0], c.trigger);
}

// The three values differ within each case, so swapped rows show up. Values above 127 catch sign
// extension: 255 read as a signed char would go out as 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Values, ByteRowsTest,
                         ::testing::Values(ByteCase{0, 128, 255}, ByteCase{255, 0, 128}, ByteCase{128, 255, 0},
                                           ByteCase{1, 127, 254}));

// `expected` follows the order of the message rows, not of the mask bits: bit 0x20 is item 1, but
// the lowest bit, 0x01, is item s, the fifth.
struct ButtonCase {
    std::uint32_t mask;
    std::array<std::uint32_t, 7> expected;  // items 1, 2, 3, 4, s, b, j
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << "mask 0x" << std::hex << c.mask; }

class ButtonRowsTest : public MessageTableTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonRowsTest, EachRowTestsItsOwnBit) {
    scripted::tracker().samples[0].buttons = GetParam().mask;
    const std::vector<DecodedMessage> m = controllerMessages(0);
    const char* items = "1234sbj";
    for (int b = 0; b < 7; ++b) {
        const DecodedMessage& msg = m[6 + b];
        EXPECT_EQ(msg.address, std::string("/l/b/") + items[b]);
        EXPECT_EQ(msg.tags, "i");
        // A pressed button is sent as 1, not as the masked bit: mask 0x100 must give 1 for item j,
        // not 256.
        EXPECT_EQ(msg.args[0], GetParam().expected[b]) << "mask " << std::hex << GetParam().mask << " item " << items[b];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ButtonRowsTest,
    ::testing::Values(ButtonCase{0x120, {1, 0, 0, 0, 0, 0, 1}},
                      ButtonCase{0x20, {1, 0, 0, 0, 0, 0, 0}}, ButtonCase{0x40, {0, 1, 0, 0, 0, 0, 0}},
                      ButtonCase{0x08, {0, 0, 1, 0, 0, 0, 0}}, ButtonCase{0x10, {0, 0, 0, 1, 0, 0, 0}},
                      ButtonCase{0x01, {0, 0, 0, 0, 1, 0, 0}}, ButtonCase{0x80, {0, 0, 0, 0, 0, 1, 0}},
                      ButtonCase{0x100, {0, 0, 0, 0, 0, 0, 1}},
                      // bits 1, 2 and 9..31 reach no message
                      ButtonCase{0xFFFFFE06, {0, 0, 0, 0, 0, 0, 0}},
                      ButtonCase{0xFFFFFFFF, {1, 1, 1, 1, 1, 1, 1}}, ButtonCase{0, {0, 0, 0, 0, 0, 0, 0}}));

// Both controllers are fetched into the same storage. When the second fetch writes nothing,
// controller 1's rows are built from the record that controller 0 left there. Buttons 0x1FF and
// trigger 77 make those integer rows nonzero too, so the match does not rest on zeros.
TEST_F(MessageTableTest, UntouchedStorageGivesControllerOneControllerZerosValues) {
    scripted::tracker().samples[0] = sampleWithFloatBits(0x42000000);
    scripted::tracker().samples[0].buttons = 0x1FF;
    scripted::tracker().samples[0].trigger = 77;
    scripted::tracker().writes[1] = false;
    const DecodedBundle bundle = cycle();
    ASSERT_EQ(bundle.messages.size(), 52u);
    for (std::size_t row = 0; row < 26; ++row)
        EXPECT_EQ(bundle.messages[26 + row].args, bundle.messages[row].args) << bundle.messages[26 + row].address;
}

TEST_F(MessageTableTest, StorageIsNeverClearedBetweenCycles) {
    scripted::tracker().samples[0] = sampleWithFloatBits(0x43000000);
    scripted::tracker().samples[1] = sampleWithFloatBits(0x44000000);
    // Run only for its effect on the storage: controller 1 is fetched last, so its record is the
    // one that remains.
    cycle();
    scripted::tracker().writes[0] = scripted::tracker().writes[1] = false;
    const DecodedBundle second = cycle();
    ASSERT_EQ(second.messages.size(), 52u);
    // Controller 0 now carries what controller 1 left in the previous cycle.
    EXPECT_EQ(second.messages[0].args[0], 0x44000000u);
    EXPECT_EQ(second.messages[26].args[0], 0x44000000u);
}

// A vendor's record may be larger than the 92 bytes declared here; the
// storage takes it whole (a sanitizer build reports any write past it), and
// the messages still come from the first 76 bytes only.
TEST_F(MessageTableTest, LargerVendorRecordFitsTheStorage) {
    scripted::tracker().recordBytes = trackosc::kSampleStorageBytes;
    scripted::tracker().samples[0] = sampleWithFloatBits(0x45000000);
    scripted::tracker().samples[0].buttons = 0x20;
    scripted::tracker().samples[1] = sampleWithFloatBits(0x46000000);
    const DecodedBundle bundle = cycle();
    ASSERT_EQ(bundle.messages.size(), 52u);
    EXPECT_EQ(bundle.messages[0].args[0], 0x45000000u);
    EXPECT_EQ(bundle.messages[6].args[0], 1u) << "/l/b/1";
    EXPECT_EQ(bundle.messages[7].args[0], 0u) << "/l/b/2";
    EXPECT_EQ(bundle.messages[26].args[0], 0x46000000u);
    // Element [2][2] is the twelfth float filled in, after 3 positions and 8 matrix elements,
    // hence base + 11.
    EXPECT_EQ(bundle.messages[51].args[0], 0x46000000u + 11) << "/r/2/2";
}

// A failing result must not shorten or suppress the datagram. Only sizes are checked, because with
// writes off the values are whatever the storage already held, which depends on the tests run
// before in this process.
TEST_F(MessageTableTest, FailedFetchesStillYieldAllMessages) {
    scripted::tracker().result = SIXENSE_FAILURE;
    scripted::tracker().writes[0] = scripted::tracker().writes[1] = false;
    Bytes raw;
    const DecodedBundle bundle = cycle(&raw);
    EXPECT_EQ(raw.size(), 1056u);
    EXPECT_EQ(bundle.messages.size(), 52u);
}

}  // namespace
