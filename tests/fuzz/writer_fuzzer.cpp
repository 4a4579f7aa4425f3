// Drives the OSC writer with arbitrary sequences of calls and checks, after
// every call, that the packet length is a multiple of 4 and the error state is
// as the calls made it; and wherever the sequence reads the packet (and at its
// end), that a packet the writer reports as fine parses as OSC 1.0 and holds
// exactly what was added.
// The parser here is separate from the writer on purpose.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "osc_decode.hpp"
#include "oscpkt.hpp"

namespace {

// Replays each random call on the writer in a small model: the messages the packet should hold,
// whether a bundle is open, its time tag, and whether an error is due. checkPacket decodes the
// writer's bytes with parseMessage and compares them with that model. A mismatch ends in fault,
// whose abort the fuzzer reports as a crash. Once an error is due, the expected packet stops
// changing and the writer must give null and 0 until the input ends.
struct ModelMessage {
    std::string address;
    std::string tags;
    std::vector<std::uint32_t> args;
};

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "writer_fuzzer: %s\n", what);
    std::abort();
}

using osc_decode_detail::readString;

// Works through [at, end): readString moves at past each padded string, then each tag letter takes
// 4 bytes. For "/a" with one int, at goes 0, 4, 8, 12. Arguments are appended, so m must come in
// empty.
bool parseMessage(const unsigned char* p, std::size_t at, std::size_t end, ModelMessage& m) {
    std::string tags;
    if (!readString(p, at, end, m.address) || !readString(p, at, end, tags)) return false;
    if (tags.empty() || tags[0] != ',') return false;
    m.tags = tags.substr(1);
    for (char t : m.tags) {
        if ((t != 'f' && t != 'i') || at + 4 > end) return false;
        m.args.push_back(bigEndian32(p + at));
        at += 4;
    }
    // Bytes left over after the last argument are as wrong as missing ones.
    return at == end;
}

// Call this only while no error is due: a failed writer reports size 0, which would look like lost
// messages here.
void checkPacket(const oscpkt::PacketWriter& w, bool bundle, std::uint64_t time,
                 const std::vector<ModelMessage>& expected) {
    const unsigned char* p = w.packetData();
    const std::size_t size = w.packetSize();
    if (size % 4 != 0) fault("length not a multiple of 4");
    if (size == 0) {
        if (p != nullptr || bundle || !expected.empty()) fault("empty packet for a writer that holds bytes");
        return;
    }
    std::vector<ModelMessage> parsed;
    if (bundle) {
        std::size_t at = 0;
        std::string tag;
        // "#bundle" is 7 characters and one NUL, so reading it must stop at 8. The size test keeps
        // the time tag read below, bytes 8 to 15, inside the packet.
        if (!readString(p, at, size, tag) || tag != "#bundle" || at != 8 || size < 16) fault("no bundle header");
        if ((std::uint64_t{bigEndian32(p + 8)} << 32 | bigEndian32(p + 12)) != time) fault("wrong time tag");
        at = 16;
        while (at < size) {
            if (at + 4 > size) fault("truncated element size");
            const std::size_t length = bigEndian32(p + at);
            at += 4;
            // The element's end is checked against the packet before parseMessage uses it as its
            // own limit.
            if (length % 4 != 0 || at + length > size) fault("bad element size");
            ModelMessage m;
            if (!parseMessage(p, at, at + length, m)) fault("element does not parse");
            parsed.push_back(m);
            at += length;
        }
    } else {
        ModelMessage m;
        if (!parseMessage(p, 0, size, m)) fault("message does not parse");
        parsed.push_back(m);
    }
    if (parsed.size() != expected.size()) fault("wrong number of messages");
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        // Arguments are compared as 32-bit patterns, so equal NaNs match and -0.0 differs from
        // 0.0.
        if (parsed[i].address != expected[i].address || parsed[i].tags != expected[i].tags ||
            parsed[i].args != expected[i].args)
            fault("message differs from what was added");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    oscpkt::PacketWriter w;
    std::optional<oscpkt::Message> message;
    ModelMessage model;
    std::vector<ModelMessage> added;
    bool bundle = false, holdsBytes = false, failed = false;
    std::uint64_t time = 0;

    // Each pass takes at least one byte for the selector, so the loop ends. If the input runs out
    // inside a case, the provider returns zeros or an empty string and the case still completes.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: {
                const std::uint64_t t = in.ConsumeIntegral<std::uint64_t>();
                w.startBundle(oscpkt::TimeTag(t));
                if (!failed) {
                    // A bundle may only start on a writer that holds nothing; after a message or
                    // another bundle it is an error.
                    if (holdsBytes) {
                        failed = true;
                    } else {
                        bundle = holdsBytes = true;
                        time = t;
                    }
                }
                break;
            }
            case 1: {
                // Message and model are replaced together. A message with a NUL in its address is
                // kept, so that a later case 4 can try to add it.
                model = ModelMessage{in.ConsumeRandomLengthString(40), "", {}};
                message.emplace(model.address, oscpkt::TimeTag(in.ConsumeIntegral<std::uint64_t>()));
                if (message->isOk() != (model.address.find('\0') == std::string::npos))
                    fault("message ok state disagrees with its address");
                break;
            }
            case 2:
            case 3: {
                if (!message) break;
                const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
                float f;
                std::memcpy(&f, &bits, sizeof f);
                oscpkt::Message& same = in.ConsumeBool() ? message->pushFloat(f) : message->pushInt32(static_cast<std::int32_t>(bits));
                if (&same != &*message) fault("push did not return the message");
                model.tags += same.typeTagString().back();
                model.args.push_back(bits);
                break;
            }
            case 4: {
                if (!message) break;
                oscpkt::PacketWriter& same = w.addMessage(*message);
                if (&same != &w) fault("addMessage did not return the writer");
                if (!failed) {
                    // Two things fail here: an invalid message, and a second message when no
                    // bundle is open.
                    if (!message->isOk() || (holdsBytes && !bundle)) {
                        failed = true;
                    } else {
                        // A copy is stored, so later pushes to the same message must not change
                        // what the packet is expected to hold.
                        added.push_back(model);
                        holdsBytes = true;
                    }
                }
                break;
            }
            case 5:
                // The packet read and parsed at this point of the sequence.
                if (!failed) checkPacket(w, bundle, time, added);
                break;
        }
        // isOk and failed are opposites, so equal values mean a disagreement.
        if (w.isOk() == failed) fault("writer's error state disagrees with the calls made");
        if (w.packetSize() % 4 != 0) fault("length not a multiple of 4");
        if (failed && (w.packetSize() != 0 || w.packetData() != nullptr)) fault("a failed writer hands out bytes");
    }
    if (!failed) checkPacket(w, bundle, time, added);
    return 0;
}
