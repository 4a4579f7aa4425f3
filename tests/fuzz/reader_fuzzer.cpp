// What arrives from the network or from a capture file, arbitrary bytes:
// the OSC reader, the stream's bundle check and every shape built from what
// passes it, and the pcap reader. Nothing may crash or read out of bounds
// (the sanitizers watch), and what the reader accepts must hold together:
// a bundle the tap accepts is 1056 bytes, each shape of it parses again,
// and every payload the pcap reader hands out lies inside its record.
// Each frame goes to the frame decoder in a heap buffer of exactly its
// size, so that the sanitizer sees a read one byte past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/pcap.hpp"
#include "feature/sample.hpp"
#include "feature/shapes.hpp"
#include "osc_reader.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "reader_fuzzer: %s\n", what);
    std::abort();
}

class Counter : public oscpkt::MessageSink {
public:
    bool onMessage(const oscpkt::MessageView& m) override {
        if (m.address.empty() || m.address[0] != '/') fault("a message without its '/'");
        if (m.argumentBytes % 4 != 0) fault("argument data not a multiple of 4");
        ++count;
        return true;
    }
    std::size_t count = 0;
};

void readAsPcap(const std::uint8_t* data, std::size_t size) {
    // The reader opens files by name: the bytes go to a scratch file, which
    // /dev/fd/N names.
    char path[64];
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return;
    std::fwrite(data, 1, size, file);
    std::fflush(file);
    std::snprintf(path, sizeof path, "/dev/fd/%d", ::fileno(file));
    common::pcap::Reader reader;
    std::string error;
    if (reader.open(path, error)) {
        common::pcap::UdpPacket p;
        int packets = 0;
        while (reader.next(p, error) == common::pcap::Reader::Next::packet && ++packets < 10000) {
            const unsigned char* record = reader.recordData();
            if (p.payload < record || p.size > reader.recordSize() ||
                p.payload - record > static_cast<std::ptrdiff_t>(reader.recordSize() - p.size))
                fault("a payload outside its record");
        }
    }
    std::fclose(file);
}

// The rest as frames of one link type (chosen by the first byte), each
// behind a 2-byte length.
void readAsFrames(const std::uint8_t* data, std::size_t size) {
    static const std::uint32_t links[] = {common::pcap::kLinkNull, common::pcap::kLinkEthernet, common::pcap::kLinkRaw, common::pcap::kLinkLoop,
                                          common::pcap::kLinkLinuxCooked, common::pcap::kLinkIPv4, common::pcap::kLinkLinuxCooked2};
    if (size == 0) return;
    const std::uint32_t link = links[data[0] % (sizeof links / sizeof links[0])];
    std::size_t at = 1;
    while (at + 2 <= size) {
        std::size_t n = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        std::unique_ptr<unsigned char[]> frame(new unsigned char[n == 0 ? 1 : n]);
        if (n > 0) std::memcpy(frame.get(), data + at, n);
        at += n;
        common::pcap::UdpPacket p;
        if (common::pcap::frameToPacket(link, frame.get(), n, p)) {
            if (p.payload < frame.get() || p.size > n || p.payload - frame.get() > static_cast<std::ptrdiff_t>(n - p.size))
                fault("a payload outside its frame");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses what the rest is.
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;
    if ((data[0] & 3) == 1) {
        readAsPcap(body, n);
        return 0;
    }
    if ((data[0] & 3) == 3) {
        readAsFrames(body, n);
        return 0;
    }
    Counter counter;
    oscpkt::readPacket(body, n, counter);
    tap::Sample sample;
    if (!tap::decodeSample(body, n, sample)) return 0;
    if (n != trackosc::kBundleBytes) fault("a bundle of the wrong size accepted");
    for (int s = 1; s < tap::kShapes; ++s) {
        oscpkt::PacketWriter w;
        tap::writeShape(static_cast<tap::Shape>(s), sample, w);
        Counter again;
        if (oscpkt::readPacket(w.packetData(), w.packetSize(), again) != oscpkt::ReadError::none)
            fault("a shape does not parse");
        if (again.count != (s == 1 ? 52u : s == 2 ? 2u : 1u)) fault("a shape with the wrong number of messages");
    }
    return 0;
}
