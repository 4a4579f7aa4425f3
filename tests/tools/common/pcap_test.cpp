// The pcap reader and writer against capture files written out byte by
// byte from the file format (libpcap's description of it): every link type
// the reader takes, in both byte orders with micro- and nanosecond times;
// frames it must pass over; files it must refuse; the bytes the writer puts
// down for one datagram; a recording that ends on a full disk; and file
// names outside ASCII.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "common/pcap.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes word32(std::uint32_t v, bool bigEndian) {
    if (bigEndian)
        return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// 127.0.0.1:54321 to 127.0.0.1:7022, "hello": a 20-byte IPv4 header (total
// length 33, id 0x1234, don't fragment, TTL 64, UDP, checksum 0x2a96 summed
// by hand), the UDP header (length 13, no checksum) and the payload.
const Bytes kDatagram = {0x45, 0x00, 0x00, 0x21, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x2a, 0x96, 0x7f, 0x00,
                         0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0xd4, 0x31, 0x1b, 0x6e, 0x00, 0x0d, 0x00, 0x00,
                         'h',  'e',  'l',  'l',  'o'};

struct Variant {
    const char* name;
    bool bigEndian, nanoseconds;
};
const Variant kVariants[] = {
    {"little-endian, us", false, false},
    {"little-endian, ns", false, true},
    {"big-endian, us", true, false},
    {"big-endian, ns", true, true},
};

// A file of `frames`, all at 1700000000.123456 s (plus 789 ns in
// nanosecond files), each record as long as its frame unless `original`.
Bytes captureFile(const Variant& v, std::uint32_t linkType, const std::vector<Bytes>& frames,
                  std::uint32_t original = 0) {
    Bytes file = word32(v.nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, v.bigEndian);
    const Bytes version = v.bigEndian ? Bytes{0, 2, 0, 4} : Bytes{2, 0, 4, 0};
    file = file + version + word32(0, v.bigEndian) + word32(0, v.bigEndian) + word32(65535, v.bigEndian) +
           word32(linkType, v.bigEndian);
    for (const Bytes& f : frames) {
        const auto size = static_cast<std::uint32_t>(f.size());
        file = file + word32(1700000000, v.bigEndian) + word32(v.nanoseconds ? 123456789 : 123456, v.bigEndian) +
               word32(size, v.bigEndian) + word32(original != 0 ? original : size, v.bigEndian) + f;
    }
    return file;
}

std::string scratchPath(const std::string& name) { return testing::TempDir() + "trackosc-pcap-" + name; }

std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = scratchPath(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

Bytes readFile(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    unsigned char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

void expectHello(const common::pcap::UdpPacket& p, const Variant& v) {
    EXPECT_EQ(p.sourceAddress, 0x7f000001u);
    EXPECT_EQ(p.destinationAddress, 0x7f000001u);
    EXPECT_EQ(p.sourcePort, 54321);
    EXPECT_EQ(p.destinationPort, 7022);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.payload), p.size), "hello");
    EXPECT_EQ(p.timeNs, v.nanoseconds ? 1700000000123456789 : 1700000000123456000);
}

// The link-layer header in front of the datagram, per link type.
struct Link {
    const char* name;
    std::uint32_t type;
    Bytes header;
};
const Bytes kMacs = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Link kLinks[] = {
    {"Ethernet", 1, kMacs + Bytes{0x08, 0x00}},
    {"Ethernet, VLAN 5", 1, kMacs + Bytes{0x81, 0x00, 0x00, 0x05, 0x08, 0x00}},
    {"Ethernet, 802.1ad and VLAN", 1, kMacs + Bytes{0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00}},
    // Linux cooked v1: packet type, ARPHRD_LOOPBACK (772), address length
    // 6, 8 address bytes, protocol.
    {"SLL", 113, Bytes{0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}},
    // v2: protocol, reserved, interface index 1, ARPHRD, packet type,
    // address length, 8 address bytes.
    {"SLL2", 276, Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x04, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}},
    // BSD loopback: AF_INET (2) in the capturing host's order.
    {"NULL, little-endian host", 0, Bytes{0x02, 0x00, 0x00, 0x00}},
    {"NULL, big-endian host", 0, Bytes{0x00, 0x00, 0x00, 0x02}},
    {"LOOP", 108, Bytes{0x00, 0x00, 0x00, 0x02}},
    {"RAW", 101, Bytes{}},
    {"IPv4", 228, Bytes{}},
};

TEST(PcapReader, EveryLinkTypeInEveryByteOrderAndResolution) {
    for (const Variant& v : kVariants) {
        for (const Link& link : kLinks) {
            SCOPED_TRACE(std::string(link.name) + ", " + v.name);
            const std::string path = writeFile("link.pcap", captureFile(v, link.type, {link.header + kDatagram}));
            common::pcap::Reader reader;
            std::string error;
            ASSERT_TRUE(reader.open(path, error)) << error;
            EXPECT_EQ(reader.linkType(), link.type);
            common::pcap::UdpPacket p;
            ASSERT_EQ(reader.next(p, error), common::pcap::Reader::Next::packet) << error;
            expectHello(p, v);
            EXPECT_GE(p.payload, reader.recordData());
            EXPECT_LE(p.payload + p.size, reader.recordData() + reader.recordSize());
            EXPECT_EQ(reader.next(p, error), common::pcap::Reader::Next::end) << error;
            EXPECT_EQ(reader.skipped(), 0u);
        }
    }
}

// Frames that hold no whole UDP-over-IPv4 datagram are passed over, and
// the datagram after them is still found.
TEST(PcapReader, PassesOverWhatIsNoWholeDatagram) {
    Bytes fragment = kDatagram;  // more fragments follow
    fragment[6] = 0x20;
    Bytes laterFragment = kDatagram;  // offset 8 bytes
    laterFragment[6] = 0x00;
    laterFragment[7] = 0x01;
    Bytes tcp = kDatagram;
    tcp[9] = 6;
    Bytes ipv6 = kDatagram;
    ipv6[0] = 0x60;
    Bytes udpTooLong = kDatagram;  // UDP length 14 in 13 bytes
    udpTooLong[25] = 0x0e;
    Bytes ipTooLong = kDatagram;  // total length 34 in 33 bytes
    ipTooLong[3] = 0x22;
    const Bytes arp = kMacs + Bytes{0x08, 0x06} + kDatagram;
    const Variant v = kVariants[0];
    const struct {
        const char* name;
        std::uint32_t link;
        Bytes frame;
    } cases[] = {
        {"a first fragment", 101, fragment},
        {"a later fragment", 101, laterFragment},
        {"TCP", 101, tcp},
        {"IPv6", 101, ipv6},
        {"UDP longer than its packet", 101, udpTooLong},
        {"IP longer than its frame", 101, ipTooLong},
        {"ARP on Ethernet", 1, arp},
        {"Ethernet cut inside its header", 1, Bytes(kMacs.begin(), kMacs.begin() + 10)},
        {"a VLAN tag cut short", 1, kMacs + Bytes{0x81, 0x00, 0x00}},
        {"NULL with another family", 0, Bytes{0x18, 0x00, 0x00, 0x00} + kDatagram},
        {"an empty frame", 101, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes good = c.link == 1 ? kMacs + Bytes{0x08, 0x00} + kDatagram
                           : c.link == 0 ? Bytes{0x02, 0, 0, 0} + kDatagram
                                         : kDatagram;
        const std::string path = writeFile("skip.pcap", captureFile(v, c.link, {c.frame, good}));
        common::pcap::Reader reader;
        std::string error;
        ASSERT_TRUE(reader.open(path, error)) << error;
        common::pcap::UdpPacket p;
        ASSERT_EQ(reader.next(p, error), common::pcap::Reader::Next::packet) << error;
        expectHello(p, v);
        EXPECT_EQ(reader.skipped(), 1u);
        EXPECT_EQ(reader.records(), 2u);
    }
}

// A record cut by the snapshot length holds part of a datagram only:
// sending that part would be worse than nothing.
TEST(PcapReader, PassesOverARecordCutByTheSnapshotLength) {
    // Two records: the first keeps 30 of its 33 bytes, the second is whole.
    const Bytes cut(kDatagram.begin(), kDatagram.begin() + 30);
    Bytes file = captureFile(kVariants[2], 101, {cut}, 33);
    const Bytes whole = captureFile(kVariants[2], 101, {kDatagram});
    file.insert(file.end(), whole.begin() + 24, whole.end());
    const std::string path = writeFile("snap.pcap", file);
    common::pcap::Reader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, error)) << error;
    common::pcap::UdpPacket p;
    ASSERT_EQ(reader.next(p, error), common::pcap::Reader::Next::packet) << error;
    expectHello(p, kVariants[2]);
    EXPECT_EQ(reader.skipped(), 1u);
}

TEST(PcapReader, RefusesWhatIsNoCaptureAndStopsAtDamage) {
    const Bytes good = captureFile(kVariants[0], 101, {kDatagram, kDatagram});
    Bytes hugeRecord = good;
    hugeRecord[24 + 8] = 0x01;  // captured length 0x40001 + 33: more than a record may be
    hugeRecord[24 + 10] = 0x04;
    Bytes badFraction = good;  // 1000000 us
    std::memcpy(&badFraction[24 + 4], word32(1000000, false).data(), 4);
    const struct {
        const char* name;
        Bytes file;
        bool opens;
        const char* says;
    } cases[] = {
        {"too short for a header", Bytes(good.begin(), good.begin() + 20), false, "too short"},
        {"pcapng", Bytes{0x0a, 0x0d, 0x0d, 0x0a} + Bytes(good.begin() + 4, good.end()), false, "pcapng"},
        {"another magic", Bytes{1, 2, 3, 4} + Bytes(good.begin() + 4, good.end()), false, "not a pcap"},
        {"an unknown link type", Bytes(good.begin(), good.begin() + 20) + word32(147, false), false, "link type"},
        {"a record header cut short", Bytes(good.begin(), good.begin() + 24 + 16 + 33 + 10), true, "truncated"},
        {"a record's data cut short", Bytes(good.begin(), good.end() - 1), true, "truncated"},
        {"a record longer than any", hugeRecord, true, "corrupt"},
        {"a fraction of a second too large", badFraction, true, "corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile("bad.pcap", c.file);
        common::pcap::Reader reader;
        std::string error;
        ASSERT_EQ(reader.open(path, error), c.opens) << error;
        if (c.opens) {
            common::pcap::UdpPacket p;
            common::pcap::Reader::Next n;
            while ((n = reader.next(p, error)) == common::pcap::Reader::Next::packet) {
            }
            EXPECT_EQ(n, common::pcap::Reader::Next::error);
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

common::pcap::UdpPacket helloFrom(std::uint32_t source, std::int64_t timeNs) {
    static const unsigned char payload[] = {'h', 'e', 'l', 'l', 'o'};
    common::pcap::UdpPacket p;
    p.timeNs = timeNs;
    p.sourceAddress = source;
    p.sourcePort = 54321;
    p.destinationAddress = 0x7f000001;
    p.destinationPort = 7022;
    p.payload = payload;
    p.size = sizeof payload;
    return p;
}

bool hostIsBigEndian() {
    const std::uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// The file header and record headers are in the host's byte order, as
// libpcap writes them; the packet in network order.
TEST(PcapWriter, WritesTheFormatsBytes) {
    const std::string path = scratchPath("written.pcap");
    std::remove(path.c_str());
    common::pcap::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(path, false, error)) << error;
    ASSERT_TRUE(w.write(helloFrom(0xc0a80114, 1700000000123456789), error)) << error;
    ASSERT_TRUE(w.close(error)) << error;
    const Bytes packet = {
        // IPv4: id 0, don't fragment, TTL 64, UDP; 192.168.1.20 to
        // 127.0.0.1. Header checksum 0xfa0e, summed by hand: 4500 + 0021 +
        // 0000 + 4000 + 4011 + c0a8 + 0114 + 7f00 + 0001 = 205ef, folded
        // 05f1, complemented fa0e.
        0x45, 0x00, 0x00, 0x21, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xfa, 0x0e, 0xc0, 0xa8, 0x01, 0x14,
        0x7f, 0x00, 0x00, 0x01,
        // UDP 54321 to 7022, length 13, checksum over the pseudo-header.
        0xd4, 0x31, 0x1b, 0x6e, 0x00, 0x0d, 0x8b, 0xa4, 'h', 'e', 'l', 'l', 'o'};
    // Nanoseconds, snapshot length 65535, RAW, 1700000000.123456789 s.
    const Variant host = {"host order, ns", hostIsBigEndian(), true};
    EXPECT_EQ(readFile(path), captureFile(host, 101, {packet}));
    EXPECT_EQ(w.packets(), 1u);
}

TEST(PcapWriter, RefusesAnExistingFileUnlessTold) {
    const std::string path = writeFile("exists.pcap", Bytes{1, 2, 3});
    common::pcap::Writer w;
    std::string error;
    EXPECT_FALSE(w.open(path, false, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_EQ(readFile(path), (Bytes{1, 2, 3}));
    EXPECT_TRUE(w.open(path, true, error)) << error;
    EXPECT_TRUE(w.close(error)) << error;
    EXPECT_EQ(readFile(path).size(), 24u);
}

// A name in UTF-8 with letters outside every ANSI code page's common
// part: on Windows it must reach the system as UTF-16, not be read in the
// ANSI code page.
TEST(PcapFiles, NamesOutsideAscii) {
    const std::string path = scratchPath("aufnahme-\xc3\xbc-\xe2\x82\xac-\xe6\xbc\xa2.pcap");
    std::remove(path.c_str());
    common::pcap::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(path, true, error)) << error;
    ASSERT_TRUE(w.write(helloFrom(0x7f000001, 1700000000123456789), error)) << error;
    ASSERT_TRUE(w.close(error)) << error;
    common::pcap::Reader r;
    ASSERT_TRUE(r.open(path, error)) << error;
    common::pcap::UdpPacket p;
    ASSERT_EQ(r.next(p, error), common::pcap::Reader::Next::packet) << error;
    expectHello(p, kVariants[1]);
#ifdef _WIN32
    std::wstring wide;
    for (wchar_t c : testing::TempDir()) wide += c;  // ASCII on the test machines
    wide += L"trackosc-pcap-aufnahme-\u00fc-\u20ac-\u6f22.pcap";
    std::FILE* f = ::_wfopen(wide.c_str(), L"rb");
    EXPECT_NE(f, nullptr) << "the file is not under its UTF-16 name";
    if (f != nullptr) std::fclose(f);
    ::_wremove(wide.c_str());
#else
    std::remove(path.c_str());
#endif
}

#ifndef _WIN32
// A full disk, made with the file size limit (RLIMIT_FSIZE): writes past
// it fail with EFBIG after a short write, as on a file system that fills
// in the middle of a buffer. Whatever is cut, the file must end on its
// last whole record and read back to the end without an error.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(PcapWriter, AFullDiskLeavesWholeRecords) {
    // 1056-byte bundles make 1100-byte records. Limits within the file
    // header, within a record, on a record's end; flushed every 50 records
    // or never (then more arrives than the buffer holds).
    const std::size_t record = 16 + 20 + 8 + 1056;
    const struct {
        const char* name;
        rlim_t limit;
        int flushEvery;
    } cases[] = {
        {"within the file header", 10, 50},
        {"within a record, flushed", 24 + 120 * record + 500, 50},
        {"on a record's end, flushed", 24 + 120 * record, 50},
        {"within a record, never flushed", 24 + 1500 * record + 7, 0},
    };
    std::vector<unsigned char> bundle(1056);
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<unsigned char>(i * 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchPath("full.pcap");
        std::remove(path.c_str());
        std::string error, firstError;
        int failures = 0;
        std::uint64_t kept = 0;
        {
            common::pcap::Writer w;
            ASSERT_TRUE(w.open(path, false, error)) << error;
            FileSizeLimit full(c.limit);
            for (int i = 0; i < 3000 && w.isOpen(); ++i) {
                common::pcap::UdpPacket p = helloFrom(0x7f000001, 1700000000000000000 + i * 4000000LL);
                p.payload = bundle.data();
                p.size = bundle.size();
                bool ok = w.write(p, error);
                if (ok && c.flushEvery > 0 && i % c.flushEvery == c.flushEvery - 1) ok = w.flush(error);
                if (!ok) {
                    ++failures;
                    firstError = error;
                }
            }
            if (!w.close(error)) ++failures;
            EXPECT_TRUE(w.failed());
            EXPECT_FALSE(w.isOpen());
            kept = w.packets();
        }
        EXPECT_EQ(failures, 1) << "the failure is reported once";
        EXPECT_NE(firstError.find(std::to_string(kept) + " packets"), std::string::npos) << firstError;
        const Bytes file = readFile(path);
        const std::size_t expectedSize = c.limit < 24 ? 0 : 24 + kept * record;
        EXPECT_EQ(file.size(), expectedSize);
        EXPECT_LE(file.size(), c.limit);
        if (c.limit >= 24) {
            EXPECT_LT(c.limit - file.size(), record) << "more whole records would have fitted";
            common::pcap::Reader r;
            ASSERT_TRUE(r.open(path, error)) << error;
            common::pcap::UdpPacket p;
            std::uint64_t read = 0;
            common::pcap::Reader::Next n;
            while ((n = r.next(p, error)) == common::pcap::Reader::Next::packet) {
                ASSERT_EQ(p.size, bundle.size());
                EXPECT_EQ(std::memcmp(p.payload, bundle.data(), bundle.size()), 0);
                ++read;
            }
            EXPECT_EQ(n, common::pcap::Reader::Next::end) << error;
            EXPECT_EQ(read, kept);
        }
        std::remove(path.c_str());
    }
}
#endif

}  // namespace
