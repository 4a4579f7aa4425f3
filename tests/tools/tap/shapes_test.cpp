// A bundle of the bridge's layout whose float rows carry signalling and
// quiet NaNs (with payloads), infinities, -0 and a denormal goes through
// every shape bit for bit, through the tap's forwarding: raw sends the
// datagram as it came, and float, hands and wekinator carry the same bits. Built and run in the 32-bit x86 build too, where a float that
// passes through the x87 stack loses a signalling NaN's quiet bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "feature/shapes.hpp"
#include "tap/forwarder.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
void putText(Bytes& out, const std::string& padded) { out.insert(out.end(), padded.begin(), padded.end()); }

const std::string kItems[26] = {"p/x", "p/y", "p/z", "j/x", "j/y", "t/t", "b/1", "b/2", "b/3",
                                "b/4", "b/s", "b/b", "b/j", "r/x", "r/y", "r/z", "r/q", "0/0",
                                "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1", "2/2"};
bool isIntRow(int row) { return row >= 3 && row <= 12; }

// Float bits by row, cycling: signalling NaNs (quiet bit 0x00400000
// clear), quiet NaNs, infinities, -0, the smallest denormal, 1.5.
const std::uint32_t kFloatBits[] = {0x7F800001, 0xFFA00123, 0x7FC00001, 0xFFFFFFFF, 0x7FBFFFFF,
                                    0x7F800000, 0xFF800000, 0x80000000, 0x00000001, 0x3FC00000};
// Integer rows with their float32 bits, written out: 0, 1, 128, 255.
const std::uint32_t kInts[] = {0, 1, 128, 255};
const std::uint32_t kIntsAsFloatBits[] = {0x00000000, 0x3F800000, 0x43000000, 0x437F0000};

std::uint32_t floatBits(int k) { return kFloatBits[k % 10]; }
std::uint32_t intIndex(int k) { return static_cast<std::uint32_t>(k % 4); }
// Value k's bits once every argument is a float32.
std::uint32_t asFloatBits(int k) { return isIntRow(k % 26) ? kIntsAsFloatBits[intIndex(k)] : floatBits(k); }

const Bytes kBundleHeader = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::string streamAddress(int k) { return std::string("/") + (k < 26 ? "l/" : "r/") + kItems[k % 26]; }

std::vector<std::string> streamAddresses() {
    std::vector<std::string> all;
    for (int k = 0; k < 52; ++k) all.push_back(streamAddress(k));
    return all;
}

// The bridge's bundle: 52 elements of size 16, address and two NULs,
// ",f" or ",i" and two NULs, the argument. Other addresses of six
// characters give a bundle of the same shape.
Bytes bridgeBundle(const std::vector<std::string>& addresses = streamAddresses()) {
    Bytes out = kBundleHeader;
    for (int k = 0; k < 52; ++k) {
        put32(out, 16);
        putText(out, addresses[k] + std::string(2, '\0'));
        const bool isInt = isIntRow(k % 26);
        putText(out, std::string(isInt ? ",i" : ",f") + std::string(2, '\0'));
        put32(out, isInt ? kInts[intIndex(k)] : floatBits(k));
    }
    return out;
}

// Keeps what the forwarder sends it.
class KeptLink : public common::DatagramLink {
public:
    explicit KeptLink(Bytes& kept) : kept_(kept) {}
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) override {
        kept_.assign(data, data + size);
        return oscpkt::SendOutcome::sent;
    }
    oscpkt::Endpoint local() const override { return {0x7F000001, 40000}; }

private:
    Bytes& kept_;
};

// What the tap sends to a destination of each shape for `bundle`.
std::vector<Bytes> forwarded(const Bytes& bundle, const tap::Sample& sample) {
    std::vector<tap::Destination> to;
    for (const char* text : {"7101/raw", "7102/float", "7103/hands", "7104/wekinator"}) {
        std::string error;
        to.push_back(*tap::parseDestination(text, error));
    }
    tap::Forwarder forwarder(to);
    std::vector<Bytes> kept(to.size());
    for (std::size_t i = 0; i < to.size(); ++i) forwarder.outputs()[i].connect(std::make_unique<KeptLink>(kept[i]));
    forwarder.onDatagram(bundle.data(), bundle.size(), &sample, 0x7F000001, 50000, 1000000);
    forwarder.onQueueEmpty(1000000);
    return kept;
}

TEST(Shapes, NaNPayloadsBitForBitInEveryShape) {
    const Bytes bundle = bridgeBundle();
    ASSERT_EQ(bundle.size(), 1056u);
    tap::Sample sample;
    ASSERT_TRUE(tap::decodeSample(bundle.data(), bundle.size(), sample)) << "the stream check takes it";
    for (int k = 0; k < 52; ++k) EXPECT_EQ(sample.bits[k], isIntRow(k % 26) ? kInts[intIndex(k)] : floatBits(k)) << k;
    const std::vector<Bytes> sent = forwarded(bundle, sample);
    EXPECT_EQ(sent[0], bundle) << "raw: the datagram as it came";

    // float: the same elements, ",f" everywhere.
    Bytes floats = kBundleHeader;
    for (int k = 0; k < 52; ++k) {
        put32(floats, 16);
        putText(floats, streamAddress(k) + std::string(2, '\0'));
        putText(floats, std::string(",f") + std::string(2, '\0'));
        put32(floats, asFloatBits(k));
    }
    EXPECT_EQ(sent[1], floats);

    // hands: two elements of 136 bytes, "/l" and "/r" (4 bytes padded),
    // ',' and 26 'f' (28 padded), 26 arguments.
    Bytes hands = kBundleHeader;
    for (int c = 0; c < 2; ++c) {
        put32(hands, 136);
        putText(hands, std::string(c == 0 ? "/l" : "/r") + std::string(2, '\0'));
        putText(hands, "," + std::string(26, 'f') + std::string(1, '\0'));
        for (int row = 0; row < 26; ++row) put32(hands, asFloatBits(c * 26 + row));
    }
    EXPECT_EQ(hands.size(), 296u);
    EXPECT_EQ(sent[2], hands);

    // wekinator: one message, no bundle: "/wek/inputs" (12 padded), ','
    // and 52 'f' (56 padded), 52 arguments.
    Bytes wek;
    putText(wek, std::string("/wek/inputs") + std::string(1, '\0'));
    putText(wek, "," + std::string(52, 'f') + std::string(3, '\0'));
    for (int k = 0; k < 52; ++k) put32(wek, asFloatBits(k));
    EXPECT_EQ(wek.size(), 276u);
    EXPECT_EQ(sent[3], wek);
}

// A bundle of the stream's size, layout and types whose addresses are not
// the stream's is some other sender's: another program on the port, a
// replay of another capture. One address changed in any row, to another
// row's address or to none of them, or the hands in each other's place,
// and it is not the stream.
TEST(StreamCheck, TheStreamsShapeWithOtherAddressesIsNotTheStream) {
    tap::Sample sample;
    const Bytes genuine = bridgeBundle();
    ASSERT_TRUE(tap::decodeSample(genuine.data(), genuine.size(), sample));
    struct Case {
        std::string what;
        std::vector<std::string> addresses;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 52; ++k) {
        std::vector<std::string> otherHand = streamAddresses(), foreign = streamAddresses();
        otherHand[k][1] = k < 26 ? 'r' : 'l';  // "/l/p/x" in the right hand's row, or the reverse
        foreign[k][5] = 'v';                   // "/l/p/v": no row's
        cases.push_back({"row " + std::to_string(k) + " as " + otherHand[k], otherHand});
        cases.push_back({"row " + std::to_string(k) + " as " + foreign[k], foreign});
    }
    std::vector<std::string> swapped;
    for (int k = 0; k < 52; ++k) swapped.push_back(streamAddress((k + 26) % 52));
    cases.push_back({"the right hand first, then the left", swapped});

    for (const Case& c : cases) {
        const Bytes bundle = bridgeBundle(c.addresses);
        ASSERT_EQ(bundle.size(), 1056u) << c.what;
        EXPECT_FALSE(tap::decodeSample(bundle.data(), bundle.size(), sample)) << c.what;
    }
}

}  // namespace
