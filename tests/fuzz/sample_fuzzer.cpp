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
#include "oscpkt.hpp"

namespace {

unsigned char g_records[2][sizeof(sixenseSample)];

[[noreturn]] void fault(const char* what, int element) {
    std::fprintf(stderr, "sample_fuzzer: %s (element %d)\n", what, element);
    std::abort();
}

enum Kind { F, B, M };  // float at offset, byte at offset, button mask
struct Row {
    char item[4];  // group/item
    Kind kind;
    unsigned value;  // offset or mask
};
const Row kRows[26] = {
    {"p/x", F, 0},  {"p/y", F, 4},   {"p/z", F, 8},   {"j/x", B, 48}, {"j/y", B, 49},  {"t/t", B, 50},
    {"b/1", M, 0x20}, {"b/2", M, 0x40}, {"b/3", M, 0x08}, {"b/4", M, 0x10}, {"b/s", M, 0x01}, {"b/b", M, 0x80},
    {"b/j", M, 0x100}, {"r/x", F, 60}, {"r/y", F, 64}, {"r/z", F, 68}, {"r/q", F, 72},
    {"0/0", F, 12}, {"0/1", F, 16}, {"0/2", F, 20}, {"1/0", F, 24}, {"1/1", F, 28}, {"1/2", F, 32},
    {"2/0", F, 36}, {"2/1", F, 40}, {"2/2", F, 44},
};

std::uint32_t hostWord(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int sixenseGetNewestData(int which, sixenseSample* data) {
    if (which == 0 || which == 1) std::memcpy(static_cast<void*>(data), g_records[which], sizeof *data);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::memset(g_records, 0, sizeof g_records);
    std::memcpy(g_records, data, size < sizeof g_records ? size : sizeof g_records);

    oscpkt::PacketWriter w;
    w.startBundle(oscpkt::TimeTag::immediate());
    std::vector<oscpkt::Message> messages;
    messages.reserve(52);
    for (int c = 0; c < 2; ++c)
        for (const Row& r : kRows)
            messages.emplace_back(std::string("/") + "lr"[c] + "/" + r.item, oscpkt::TimeTag::immediate());
    trackosc::addControllerMessages(0, &messages[0], w);
    trackosc::addControllerMessages(1, &messages[26], w);

    if (w.packetSize() != 1056) fault("packet is not 1056 bytes", -1);
    const unsigned char* p = w.packetData();
    if (std::memcmp(p, "#bundle\0\0\0\0\0\0\0\0\1", 16) != 0) fault("bad header", -1);
    for (int k = 0; k < 52; ++k) {
        const unsigned char* e = p + 16 + 20 * k;
        const Row& r = kRows[k % 26];
        const unsigned char* record = g_records[k / 26];
        const char expectedAddress[8] = {'/', "lr"[k / 26], '/', r.item[0], '/', r.item[2], 0, 0};
        if (be32(e) != 16 || std::memcmp(e + 4, expectedAddress, 8) != 0) fault("bad size or address", k);
        if (e[12] != ',' || e[13] != (r.kind == F ? 'f' : 'i') || e[14] != 0 || e[15] != 0) fault("bad type tag", k);
        std::uint32_t expected = 0;
        switch (r.kind) {
            case F: expected = hostWord(record + r.value); break;
            case B: expected = record[r.value]; break;
            case M: expected = (hostWord(record + 52) & r.value) != 0 ? 1u : 0u; break;
        }
        if (be32(e + 16) != expected) fault("argument differs from the record", k);
    }
    return 0;
}
