// The writer's bytes, compared with expectations written out from OSC 1.0.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "bytes.hpp"
#include "oscpkt.hpp"

using oscpkt::Message;
using oscpkt::PacketWriter;
using oscpkt::TimeTag;

namespace {

// Builds small packets through Message and PacketWriter and compares their bytes, sizes and error
// states with values worked out by hand. Two parameterised suites put one message behind this
// header and vary its argument bits or its string lengths; single tests cover large bundles,
// repeated reads and packets without a bundle. A third suite misuses a fresh writer and checks
// that the first error stays. The sizes follow one sum: 16 bytes of header, then for each element
// a 4-byte size and the message.
const Bytes kBundleHeader = {0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

Bytes packetOf(const PacketWriter& w) { return bytesOf(w.packetData(), w.packetSize()); }

TEST(TimeTagTest, ImmediateIsOne) { EXPECT_EQ(TimeTag::immediate().value(), 1u); }

// A bundle with no elements is already a packet, unlike a writer on which nothing was called.
TEST(PacketWriterTest, OpenBundleAloneIsTheSixteenByteHeader) {
    PacketWriter w;
    w.startBundle(TimeTag::immediate());
    EXPECT_EQ(packetOf(w), kBundleHeader) << hex(packetOf(w));
}

// Eight different bytes show any wrong order, including swapped 32-bit halves, which a time tag of
// 1 would show only by the place of its single set byte.
TEST(PacketWriterTest, TimeTagIsWrittenBigEndian) {
    PacketWriter w;
    w.startBundle(TimeTag(0x0102030405060708ull));
    const Bytes expected = {0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00,
                            0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(packetOf(w), expected);
}

// 36 is 16 for the header, 4 for the size field and 16 for the message: 8 of address, 4 of tags, 4
// of argument. The size field does not count itself, so it says 16 and not 20.
TEST(PacketWriterTest, WorkedExampleFirstThirtySixBytes) {
    PacketWriter w;
    Message m("/l/p/x", TimeTag::immediate());
    w.startBundle(TimeTag::immediate()).addMessage(m.pushFloat(1.0f));
    const Bytes expected = {
        0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00,  // "#bundle"
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // immediately
        0x00, 0x00, 0x00, 0x10,                          // element size 16
        0x2F, 0x6C, 0x2F, 0x70, 0x2F, 0x78, 0x00, 0x00,  // "/l/p/x"
        0x2C, 0x66, 0x00, 0x00,                          // ",f"
        0x3F, 0x80, 0x00, 0x00,                          // 1.0
    };
    EXPECT_EQ(packetOf(w), expected) << hex(packetOf(w));
}

// One bundle element per case: the 20 bytes after the header.
struct ElementCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters and
    // digits.
    const char* name;
    const char* address;
    bool isFloat;
    std::uint32_t bits;  // float bit pattern or int32 value
    Bytes element;
};

// googletest finds this by argument lookup. Without it a failing case would be shown as the raw
// bytes of the struct, pointers included.
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

class ElementBytesTest : public ::testing::TestWithParam<ElementCase> {};

// The whole packet is compared as bytes, not as numbers: as floats, a NaN would differ from itself
// and -0.0 would equal 0.0.
TEST_P(ElementBytesTest, MatchesWireFormat) {
    const ElementCase& c = GetParam();
    Message m(c.address, TimeTag::immediate());
    if (c.isFloat) {
        // Straight from memory into pushFloat: a float returned by a helper
        // would pass through an x87 register on 32-bit x86 and lose a
        // signalling NaN there, before the writer ever saw it.
        float value;
        std::memcpy(&value, &c.bits, sizeof value);
        m.pushFloat(value);
    } else
        m.pushInt32(static_cast<std::int32_t>(c.bits));
    PacketWriter w;
    w.startBundle(TimeTag::immediate()).addMessage(m);
    EXPECT_EQ(packetOf(w), concat({kBundleHeader, c.element})) << hex(packetOf(w));
}

// 8 bytes of address, 4 of tags and 4 of argument; all cases of this suite share these lengths, so
// one size field serves them all.
const Bytes kSize16 = {0x00, 0x00, 0x00, 0x10};
// Six characters and two NULs.
const Bytes kLpx = {0x2F, 0x6C, 0x2F, 0x70, 0x2F, 0x78, 0x00, 0x00};
const Bytes kLb1 = {0x2F, 0x6C, 0x2F, 0x62, 0x2F, 0x31, 0x00, 0x00};
const Bytes kTagF = {0x2C, 0x66, 0x00, 0x00};
const Bytes kTagI = {0x2C, 0x69, 0x00, 0x00};

// The float cases include values whose bits are easily lost in a conversion: the sign of zero, NaN
// payloads and the smallest subnormal. IntByteOrder has four different bytes, so a swap cannot go
// unseen.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ElementBytesTest,
    ::testing::Values(
        ElementCase{"FloatOne", "/l/p/x", true, 0x3F800000, concat({kSize16, kLpx, kTagF, {0x3F, 0x80, 0x00, 0x00}})},
        ElementCase{"FloatMinusOne", "/l/p/x", true, 0xBF800000, concat({kSize16, kLpx, kTagF, {0xBF, 0x80, 0x00, 0x00}})},
        ElementCase{"FloatZero", "/l/p/x", true, 0x00000000, concat({kSize16, kLpx, kTagF, {0x00, 0x00, 0x00, 0x00}})},
        ElementCase{"FloatNegativeZero", "/l/p/x", true, 0x80000000, concat({kSize16, kLpx, kTagF, {0x80, 0x00, 0x00, 0x00}})},
        ElementCase{"FloatInfinity", "/l/p/x", true, 0x7F800000, concat({kSize16, kLpx, kTagF, {0x7F, 0x80, 0x00, 0x00}})},
        ElementCase{"FloatNegativeInfinity", "/l/p/x", true, 0xFF800000, concat({kSize16, kLpx, kTagF, {0xFF, 0x80, 0x00, 0x00}})},
        ElementCase{"QuietNaNPayload", "/l/p/x", true, 0x7FC12345, concat({kSize16, kLpx, kTagF, {0x7F, 0xC1, 0x23, 0x45}})},
        ElementCase{"SignallingNaNPayload", "/l/p/x", true, 0x7F800001, concat({kSize16, kLpx, kTagF, {0x7F, 0x80, 0x00, 0x01}})},
        ElementCase{"SmallestSubnormal", "/l/p/x", true, 0x00000001, concat({kSize16, kLpx, kTagF, {0x00, 0x00, 0x00, 0x01}})},
        ElementCase{"IntOne", "/l/b/1", false, 1, concat({kSize16, kLb1, kTagI, {0x00, 0x00, 0x00, 0x01}})},
        ElementCase{"IntZero", "/l/b/1", false, 0, concat({kSize16, kLb1, kTagI, {0x00, 0x00, 0x00, 0x00}})},
        ElementCase{"Int255", "/l/b/1", false, 255, concat({kSize16, kLb1, kTagI, {0x00, 0x00, 0x00, 0xFF}})},
        ElementCase{"IntMinusOne", "/l/b/1", false, 0xFFFFFFFF, concat({kSize16, kLb1, kTagI, {0xFF, 0xFF, 0xFF, 0xFF}})},
        ElementCase{"IntByteOrder", "/l/b/1", false, 0x01020304, concat({kSize16, kLb1, kTagI, {0x01, 0x02, 0x03, 0x04}})}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

// Padding of the address and the type tag string, where lengths cross a
// multiple of 4: a string always ends in 1 to 4 NULs.
struct PaddingCase {
    const char* name;
    const char* address;
    // Number of zero floats pushed; each adds one letter to the tag string and 4 bytes of
    // argument.
    int floats;
    Bytes element;  // size field included
};

void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }

class PaddingTest : public ::testing::TestWithParam<PaddingCase> {};

// A string of n characters takes n / 4 * 4 + 4 bytes: 0 and 3 give 4, while 4 and 5 give 8. A
// length that is already a multiple of 4 still gets four NULs, since the string must end in at
// least one.
TEST_P(PaddingTest, StringsEndInOneToFourNuls) {
    const PaddingCase& c = GetParam();
    Message m(c.address, TimeTag::immediate());
    for (int i = 0; i < c.floats; ++i) m.pushFloat(0.0f);
    PacketWriter w;
    w.startBundle(TimeTag::immediate()).addMessage(m);
    EXPECT_EQ(packetOf(w), concat({kBundleHeader, c.element})) << hex(packetOf(w));
    EXPECT_EQ(w.packetSize() % 4, 0u);
}

// The comma counts towards the tag string's length. Three floats give ",fff", which fills 4 bytes
// and so takes 8; with 4 for "/a" and 12 for the arguments the size field is 24. For "/abcd" with
// two floats it is 8 + 4 + 8 = 20.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PaddingTest,
    ::testing::Values(
        PaddingCase{"ThreeCharsNoArgs", "/ab", 0,
                    {0, 0, 0, 8, 0x2F, 0x61, 0x62, 0, 0x2C, 0, 0, 0}},
        PaddingCase{"FourCharsOneArg", "/abc", 1,
                    {0, 0, 0, 16, 0x2F, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0x2C, 0x66, 0, 0, 0, 0, 0, 0}},
        PaddingCase{"FiveCharsTwoArgs", "/abcd", 2,
                    {0, 0, 0, 20, 0x2F, 0x61, 0x62, 0x63, 0x64, 0, 0, 0, 0x2C, 0x66, 0x66, 0,
                     0, 0, 0, 0, 0, 0, 0, 0}},
        PaddingCase{"ThreeArgsTagFillsFour", "/a", 3,
                    {0, 0, 0, 24, 0x2F, 0x61, 0, 0, 0x2C, 0x66, 0x66, 0x66, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        PaddingCase{"EmptyAddress", "", 0, {0, 0, 0, 8, 0, 0, 0, 0, 0x2C, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<PaddingCase>& info) { return std::string(info.param.name); });

// Every element takes 20 bytes, so the packet has 16 + 52 * 20 = 1056 and element k starts at 16 +
// 20 * (k - 1).
TEST(PacketWriterTest, FiftyTwoElementsMakeTenFiftySixBytesAtFixedOffsets) {
    PacketWriter w;
    w.startBundle(TimeTag::immediate());
    for (int k = 1; k <= 52; ++k) {
        // Both addresses have six characters; a different padded length would move every later
        // offset.
        Message m(k <= 26 ? "/l/x/y" : "/r/x/y", TimeTag::immediate());
        w.addMessage(m.pushInt32(k));
    }
    // An ASSERT, since the reads below rely on this size.
    ASSERT_EQ(w.packetSize(), 1056u);
    const std::uint8_t* p = w.packetData();
    for (int k = 1; k <= 52; ++k) {
        const std::size_t at = 16 + 20 * (k - 1);
        // Within an element, the size field is at 0, the address at 4, the tags at 12 and the
        // argument at 16. Offset 5 is therefore the letter after the first slash.
        EXPECT_EQ(bigEndian32(p + at), 16u) << "element " << k;
        EXPECT_EQ(p[at + 5], k <= 26 ? 'l' : 'r') << "element " << k;
        EXPECT_EQ(bigEndian32(p + at + 16), static_cast<std::uint32_t>(k)) << "element " << k;
    }
    // 16 + 20 * 26 = 536.
    EXPECT_EQ(p[536 + 5], 'r');       // element 27 starts the right hand
    EXPECT_EQ(bigEndian32(p + 1052), 52u);  // the last argument ends the packet
}

// 500 elements make 10016 bytes. Each argument is its element's index, so a lost, repeated or
// moved element shows up by number.
TEST(PacketWriterTest, PacketsBeyondTheInlineBufferKeepEveryByte) {
    PacketWriter w;
    w.startBundle(TimeTag::immediate());
    const int count = 500;
    for (int k = 0; k < count; ++k) w.addMessage(Message("/n/u/m", TimeTag::immediate()).pushInt32(k));
    // Checked before the size, because a writer in its error state reports 0 and would hide the
    // cause.
    ASSERT_TRUE(w.isOk());
    ASSERT_EQ(w.packetSize(), 16u + 20u * count);
    const Bytes packet = packetOf(w);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 16), kBundleHeader);
    for (int k = 0; k < count; ++k)
        ASSERT_EQ(bigEndian32(&packet[16 + 20 * k + 16]), static_cast<std::uint32_t>(k)) << "element " << k;
}

// Reads come in pairs, before and after an add. The second read must equal the first, and the
// header read early must still be the first 16 bytes once an element follows it.
TEST(PacketWriterTest, ReadingThePacketChangesNothing) {
    PacketWriter w;
    w.startBundle(TimeTag::immediate());
    const Bytes header = packetOf(w);
    EXPECT_EQ(packetOf(w), header);
    w.addMessage(Message("/l/p/x", TimeTag::immediate()).pushFloat(1.0f));
    const Bytes first = packetOf(w);
    EXPECT_EQ(packetOf(w), first);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), header);
}

// addMessage takes the message as it stands at the call. The later push changes only m, whose tags
// become ",ff", while the packet stays at 36 bytes.
TEST(PacketWriterTest, ArgumentPushedAfterAddDoesNotReachThePacket) {
    PacketWriter w;
    Message m("/l/p/x", TimeTag::immediate());
    w.startBundle(TimeTag::immediate()).addMessage(m.pushFloat(1.0f));
    m.pushFloat(2.0f);
    EXPECT_EQ(w.packetSize(), 36u);
    EXPECT_EQ(m.typeTagString(), ",ff");
}

// Without a bundle there is neither header nor size field: 4 bytes of address, 4 of tags and 4 of
// argument make 12.
TEST(PacketWriterTest, MessageOnEmptyWriterIsTheWholePacket) {
    PacketWriter w;
    w.addMessage(Message("/a", TimeTag::immediate()).pushInt32(1));
    const Bytes expected = {0x2F, 0x61, 0, 0, 0x2C, 0x69, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(w.isOk());
    EXPECT_EQ(packetOf(w), expected);
}

// Null and 0 are also what a failed writer gives; only isOk tells the two apart.
TEST(PacketWriterTest, EmptyWriterGivesNullAndZero) {
    PacketWriter w;
    EXPECT_TRUE(w.isOk());
    EXPECT_EQ(w.packetData(), nullptr);
    EXPECT_EQ(w.packetSize(), 0u);
}

// Misuses put the writer into its error state, in which it hands out null and
// 0 whatever it holds, and the first error stays.
struct MisuseCase {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // It gets a fresh writer and must leave it in the expected error.
    void (*misuse)(PacketWriter&);
    PacketWriter::Error expected;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class WriterErrorTest : public ::testing::TestWithParam<MisuseCase> {};

// Runs the misuse, then three more calls, and expects the same error code at the end as after the
// misuse.
TEST_P(WriterErrorTest, StateIsStickyAndHidesTheBytes) {
    PacketWriter w;
    GetParam().misuse(w);
    EXPECT_FALSE(w.isOk());
    EXPECT_EQ(w.error(), GetParam().expected);
    EXPECT_EQ(w.packetData(), nullptr);
    EXPECT_EQ(w.packetSize(), 0u);

    // Later misuse of another kind does not replace the first error, and
    // valid calls do not clear it.
    w.addMessage(Message(std::string("/x\0y", 4), TimeTag::immediate()));
    // For the cases that expect another code, this would be a bundleNotFirst if the first error
    // could be replaced.
    w.startBundle(TimeTag::immediate());
    w.addMessage(Message("/ok", TimeTag::immediate()).pushInt32(1));
    EXPECT_EQ(w.error(), GetParam().expected);
    EXPECT_EQ(w.packetSize(), 0u);
}

// Each case makes one mistake at its last call, with valid calls before it, so the expected code
// can only come from that call.
INSTANTIATE_TEST_SUITE_P(
    Misuse, WriterErrorTest,
    ::testing::Values(
        MisuseCase{"SecondMessageWithoutBundle",
                   [](PacketWriter& w) {
                       w.addMessage(Message("/a", TimeTag::immediate()).pushInt32(1));
                       w.addMessage(Message("/b", TimeTag::immediate()).pushInt32(2));
                   },
                   PacketWriter::Error::messageWithoutBundle},
        MisuseCase{"BundleAfterMessage",
                   [](PacketWriter& w) {
                       // No arguments are needed: the address and the lone comma already count as
                       // a message before the bundle.
                       w.addMessage(Message("/a", TimeTag::immediate()));
                       w.startBundle(TimeTag::immediate());
                   },
                   PacketWriter::Error::bundleNotFirst},
        MisuseCase{"NestedBundle",
                   [](PacketWriter& w) {
                       // OSC lets bundles hold bundles, but this writer refuses a second start,
                       // even while the first bundle is still empty.
                       w.startBundle(TimeTag::immediate());
                       w.startBundle(TimeTag::immediate());
                   },
                   PacketWriter::Error::bundleNotFirst},
        MisuseCase{"AddressWithNul",
                   [](PacketWriter& w) {
                       w.startBundle(TimeTag::immediate());
                       // The explicit length 4 keeps the NUL and the x after it; built from the
                       // bare literal, the string would end at "/l" and be valid.
                       w.addMessage(Message(std::string("/l\0x", 4), TimeTag::immediate()).pushInt32(1));
                   },
                   PacketWriter::Error::invalidMessage}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// NaN, a negative int and an empty address are all accepted. The last address has its NUL at the
// very end, where it still counts because the string's length is 3.
TEST(MessageTest, OnlyAnAddressWithNulIsInvalid) {
    EXPECT_TRUE(Message("/l/p/x", TimeTag::immediate()).pushFloat(NAN).pushInt32(-1).isOk());
    EXPECT_TRUE(Message("", TimeTag::immediate()).isOk());
    EXPECT_FALSE(Message(std::string("/l\0", 3), TimeTag::immediate()).isOk());
}

// The bundle adds 16 bytes and the element 12: size field, "/a" and "," at 4 each. A message's
// time tag in the packet would make it 8 bytes longer.
TEST(MessageTest, KeepsItsTimeTagWithoutWritingIt) {
    Message m("/a", TimeTag(42));
    EXPECT_EQ(m.timeTag().value(), 42u);
    PacketWriter w;
    w.startBundle(TimeTag::immediate()).addMessage(m);
    EXPECT_EQ(w.packetSize(), 16u + 12u);
}

}  // namespace
