// Feeds arbitrary record bytes for both controllers through the message
// table and checks the whole cycle's packet: always 1056 bytes, and every
// argument exactly what the record's bytes give, under a table written out
// here from the listener's point of view.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message_table.hpp"
#include "bytes.hpp"
#include "listener_table.hpp"
#include "oscpkt.hpp"

namespace {

// One record per controller, filled from the input, handed out by sixenseGetNewestData and read
// again for the expected arguments.
unsigned char g_records[2][sizeof(sixenseSample)];

// Element -1 means the packet as a whole.
[[noreturn]] void fault(const char* what, int element) {
    std::fprintf(stderr, "sample_fuzzer: %s (element %d)\n", what, element);
    std::abort();
}

std::uint32_t hostWord(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Defined here so that a fetch gets the input's bytes. For any other index the caller's record is
// left untouched.
extern "C" int sixenseGetNewestData(int which, sixenseSample* data) {
    if (which == 0 || which == 1) std::memcpy(static_cast<void*>(data), g_records[which], sizeof *data);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Clearing first makes a short input give the same records on every run; bytes beyond both
    // records are ignored.
    std::memset(g_records, 0, sizeof g_records);
    std::memcpy(g_records, data, size < sizeof g_records ? size : sizeof g_records);

    oscpkt::PacketWriter w;
    w.startBundle(oscpkt::TimeTag::immediate());
    std::vector<oscpkt::Message> messages;
    messages.reserve(52);
    for (std::size_t k = 0; k < 52; ++k) messages.emplace_back(listenerAddress(k), oscpkt::TimeTag::immediate());
    trackosc::addControllerMessages(0, &messages[0], w);
    trackosc::addControllerMessages(1, &messages[26], w);

    // 16 header bytes and 52 elements of 20 make 1056. Checked first, so the reads below stay
    // inside the packet.
    if (w.packetSize() != 1056) fault("packet is not 1056 bytes", -1);
    const unsigned char* p = w.packetData();
    if (std::memcmp(p, "#bundle\0\0\0\0\0\0\0\0\1", 16) != 0) fault("bad header", -1);
    for (int k = 0; k < 52; ++k) {
        // An element is size, address, tag and argument, 4 + 8 + 4 + 4 bytes; the size word counts
        // the last 16. Element 27 starts at 556 and uses record 1, row 1.
        const unsigned char* e = p + 16 + 20 * k;
        const ListenerRow& r = kListenerRows[k % 26];
        const unsigned char* record = g_records[k / 26];
        const char expectedAddress[8] = {'/', "lr"[k / 26], '/', r.item[0], '/', r.item[2], 0, 0};
        if (bigEndian32(e) != 16 || std::memcmp(e + 4, expectedAddress, 8) != 0) fault("bad size or address", k);
        if (e[12] != ',' || e[13] != listenerTag(k % 26) || e[14] != 0 || e[15] != 0) fault("bad type tag", k);
        std::uint32_t expected = 0;
        switch (r.kind) {
            // Floats are compared as bit patterns, so a NaN must arrive unchanged too.
            case 'f': expected = hostWord(record + r.where); break;
            case 'b': expected = record[r.where]; break;
            // Here r.where is a bit mask, not an offset as in the other two kinds.
            default: expected = (hostWord(record + kButtonMaskOffset) & r.where) != 0 ? 1u : 0u; break;
        }
        if (bigEndian32(e + 16) != expected) fault("argument differs from the record", k);
    }
    return 0;
}
