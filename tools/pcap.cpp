/*
 * Turns UDP datagrams into pcap records and back. The writer builds record header, IPv4 header,
 * UDP header and payload in one reused buffer and passes them to stdio in a single call. The
 * reader loads one record at a time, strips the link layer according to the file's link type and
 * hands out a view into its own buffer. Two byte orders meet here: pcap fields go through
 * putHost16, putHost32 and word(), packet fields are big-endian through put16 and get16. A
 * successful open() must come before next(), which uses the file handle unchecked.
 */
#include "pcap.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pcap {
namespace {

// Compared as a host-order number, the magic gives both the byte order and the unit of the
// fraction field. A little-endian microsecond file starts with the bytes D4 C3 B2 A1.
constexpr std::uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNano = 0xA1B23C4D;
constexpr std::size_t kIpHeader = 20, kUdpHeader = 8;

// Stores the low 16 bits big-endian and drops the rest; put32 relies on that for its lower half.
void put16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
// The file header and record headers are in the writer's byte order, as
// libpcap writes them; readers tell the order from the magic number.
void putHost32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void putHost16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
// Returns 32 bits so that get32 can shift the upper half by 16 without reaching a sign bit.
std::uint32_t get16(const unsigned char* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t get32(const unsigned char* p) { return get16(p) << 16 | get16(p + 2); }

std::string systemError() { return std::strerror(errno); }

// A new file, refused if it exists (unless `overwrite`), in binary mode.
std::FILE* createFile(const std::string& path, bool overwrite) {
    // With O_EXCL the existence test and the creation are one step; it fails with EEXIST, which
    // Writer::open turns into the --force hint.
    int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
#ifdef _WIN32
    // In text mode Windows would write each 0x0A byte as 0D 0A and shift everything after it.
    flags |= O_BINARY;
    const int fd = ::_open(path.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, "wb");
    if (f == nullptr) ::_close(fd);
#else
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    // fdopen takes over the descriptor only on success; after a failure it is still ours to close.
    if (f == nullptr) ::close(fd);
#endif
    return f;
}

}  // namespace

// `initial` is a partial sum not yet folded, such as the UDP pseudo-header. Folding repeats
// because one round can carry again: 0x1FFFF becomes 0x10000, then 1.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size, std::uint32_t initial) {
    std::uint32_t sum = initial;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += get16(data + i);
    // A last odd byte counts as the high half of a zero-padded word: AB adds 0xAB00.
    if (size % 2 != 0) sum += std::uint32_t{data[size - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// An error in this last flush is lost; call close() first to learn of it.
Writer::~Writer() {
    std::string ignored;
    close(ignored);
}

bool Writer::open(const std::string& path, bool overwrite, std::string& error) {
    file_ = createFile(path, overwrite);
    if (file_ == nullptr) {
        error = errno == EEXIST ? path + " exists (--force overwrites it)" : path + ": " + systemError();
        return false;
    }
    path_ = path;
    // Larger than a second of the stream: the system only ever sees the
    // file up to the end of a whole record (at flush), even if the program
    // is killed between two flushes.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    unsigned char header[24];
    putHost32(header, kMagicNano);
    putHost16(header + 4, 2);  // version 2.4
    putHost16(header + 6, 4);
    putHost32(header + 8, 0);  // time zone and accuracy: unused
    putHost32(header + 12, 0);
    // No record written here is longer: 20 + 8 + 65507 bytes make exactly 65535.
    putHost32(header + 16, 65535);  // snapshot length
    putHost32(header + 20, kLinkRaw);
    if (std::fwrite(header, sizeof header, 1, file_) != 1) {
        error = path_ + ": " + systemError();
        return false;
    }
    return true;
}

bool Writer::write(const UdpPacket& p, std::string& error) {
    if (file_ == nullptr) return false;
    // The IPv4 length field holds at most 65535, less 28 bytes of headers. A longer payload is
    // cut, and all the lengths below describe the cut datagram.
    const std::size_t payload = p.size > 65507 ? 65507 : p.size;
    const std::size_t udpLength = kUdpHeader + payload;
    const std::size_t ipLength = kIpHeader + udpLength;
    // 16 bytes of record header come first, so a 100-byte payload makes 144 bytes. The buffer may
    // still hold the previous record, so each header byte has to be set below.
    record_.resize(16 + ipLength);
    unsigned char* r = record_.data();
    const std::int64_t seconds = p.timeNs / 1000000000;
    putHost32(r, static_cast<std::uint32_t>(seconds));
    putHost32(r + 4, static_cast<std::uint32_t>(p.timeNs - seconds * 1000000000));
    putHost32(r + 8, static_cast<std::uint32_t>(ipLength));
    putHost32(r + 12, static_cast<std::uint32_t>(ipLength));

    unsigned char* ip = r + 16;
    ip[0] = 0x45;  // IPv4, 20-byte header
    ip[1] = 0;
    put16(ip + 2, static_cast<std::uint32_t>(ipLength));
    // Gives successive datagrams different IP identifications; it wraps from 65535 to 0.
    put16(ip + 4, nextId_++);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;             // TTL
    ip[9] = 17;             // UDP
    // The checksum covers its own field, which must be zero while summing; the addresses must be
    // in place before it is computed too.
    put16(ip + 10, 0);
    put32(ip + 12, p.sourceAddress);
    put32(ip + 16, p.destinationAddress);
    put16(ip + 10, internetChecksum(ip, kIpHeader));

    unsigned char* udp = ip + kIpHeader;
    put16(udp, p.sourcePort);
    put16(udp + 2, p.destinationPort);
    put16(udp + 4, static_cast<std::uint32_t>(udpLength));
    put16(udp + 6, 0);
    // memcpy must not be given a null pointer, even for zero bytes.
    if (payload > 0) std::memcpy(udp + kUdpHeader, p.payload, payload);
    // Pseudo-header: addresses, protocol, UDP length.
    const std::uint32_t pseudo = (p.sourceAddress >> 16) + (p.sourceAddress & 0xFFFF) +
                                 (p.destinationAddress >> 16) + (p.destinationAddress & 0xFFFF) + 17 +
                                 static_cast<std::uint32_t>(udpLength);
    std::uint16_t sum = internetChecksum(udp, udpLength, pseudo);
    // In UDP over IPv4 a zero field means "no checksum", so a computed 0 is sent as 0xFFFF, its
    // equal in ones' complement.
    put16(udp + 6, sum == 0 ? 0xFFFF : sum);

    // Success means that stdio took the record; a full disk may show only at a later write, flush
    // or close.
    if (std::fwrite(r, record_.size(), 1, file_) != 1) {
        error = path_ + ": " + systemError();
        return false;
    }
    ++packets_;
    return true;
}

bool Writer::flush(std::string& error) {
    if (file_ == nullptr) return true;
    if (std::fflush(file_) != 0) {
        error = path_ + ": " + systemError();
        return false;
    }
    return true;
}

// fclose runs even after a failed flush, and the first error is the one reported. Clearing file_
// makes a second call, such as the destructor's, do nothing.
bool Writer::close(std::string& error) {
    if (file_ == nullptr) return true;
    bool ok = flush(error);
    if (std::fclose(file_) != 0 && ok) {
        error = path_ + ": " + systemError();
        ok = false;
    }
    file_ = nullptr;
    return ok;
}

Reader::~Reader() {
    if (file_ != nullptr) std::fclose(file_);
}

// Reads a pcap header field in the file's byte order, so swapped_ must be settled first. The
// memcpy allows any alignment.
std::uint32_t Reader::word(const unsigned char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if (swapped_) v = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    return v;
}

bool Reader::open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = path + ": " + systemError();
        return false;
    }
    unsigned char header[24];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header) {
        error = path + ": too short for a pcap file";
        return false;
    }
    std::uint32_t magic;
    std::memcpy(&magic, header, 4);
    // word() cannot serve here, since swapped_ is what this comparison decides.
    const std::uint32_t swappedMagic =
        (magic >> 24) | ((magic >> 8) & 0xFF00) | ((magic << 8) & 0xFF0000) | (magic << 24);
    if (magic == kMagicMicro || magic == kMagicNano) {
        swapped_ = false;
    } else if (swappedMagic == kMagicMicro || swappedMagic == kMagicNano) {
        swapped_ = true;
        magic = swappedMagic;
    } else if (get32(header) == 0x0A0D0D0A) {
        // These four bytes read the same in either order, so one comparison is enough.
        error = path + ": a pcapng file; write it as pcap (tcpdump -w, or editcap -F pcap)";
        return false;
    } else {
        error = path + ": not a pcap file";
        return false;
    }
    nanoseconds_ = magic == kMagicNano;
    // The top four bits are not part of the link type: 0x50000001 still reads as 1, Ethernet.
    linkType_ = word(header + 20) & 0x0FFFFFFF;
    switch (linkType_) {
        case kLinkNull: case kLinkEthernet: case kLinkRaw: case kLinkLoop: case kLinkLinuxCooked:
        // 12 and 14 have no case of their own in frameToPacket; its default takes the frame as
        // starting at the IP header.
        case kLinkIPv4: case kLinkLinuxCooked2: case 12: case 14:
            return true;
        default:
            error = path + ": link type " + std::to_string(linkType_) + " is not one this reader knows";
            return false;
    }
}

// False means "pass this frame over", not a corrupt file. `out` stays untouched until every check
// has passed, its payload then points into `f`, and timeNs is left to next().
bool Reader::frameToPacket(const unsigned char* f, std::size_t size, UdpPacket& out) const {
    std::size_t at = 0;
    std::uint32_t etherType = 0x0800;
    switch (linkType_) {
        case kLinkEthernet:
            if (size < 14) return false;
            etherType = get16(f + 12);
            at = 14;
            // Each tag is 4 bytes with the next type in its last two, and tags may be stacked.
            // With one tag the type is read at 16 and the IP header starts at 18.
            while (etherType == 0x8100 || etherType == 0x88A8) {  // VLAN tags
                if (size < at + 4) return false;
                etherType = get16(f + at + 2);
                at += 4;
            }
            break;
        case kLinkLinuxCooked:
            if (size < 16) return false;
            etherType = get16(f + 14);
            at = 16;
            break;
        case kLinkLinuxCooked2:
            if (size < 20) return false;
            etherType = get16(f);
            at = 20;
            break;
        case kLinkNull: case kLinkLoop: {
            if (size < 4) return false;
            // AF_INET is 2 everywhere; NULL stores it in the capturing
            // host's byte order, LOOP in network order.
            const std::uint32_t family = get32(f);
            etherType = (family == 2 || family == 0x02000000) ? 0x0800 : 0;
            at = 4;
            break;
        }
        default:  // raw IP, IPv4
            break;
    }
    if (etherType != 0x0800) return false;
    const unsigned char* ip = f + at;
    // Cannot wrap: each case above made sure that `size` is at least `at`.
    const std::size_t left = size - at;
    if (left < kIpHeader || (ip[0] >> 4) != 4) return false;
    // The header length counts 32-bit words: 5 means 20 bytes, and options raise it to at most 60.
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const std::size_t total = get16(ip + 2);
    // `left` may exceed `total`, as Ethernet pads short frames: a 4-byte payload makes a 32-byte
    // packet in 46 bytes. From here on `total` is the bound.
    if (ihl < kIpHeader || total < ihl || total > left || ip[9] != 17) return false;
    // The mask takes the more-fragments bit and the offset but not don't-fragment, 0x4000, which
    // write() sets.
    if ((get16(ip + 6) & 0x3FFF) != 0) return false;  // a fragment: not a whole datagram
    const unsigned char* udp = ip + ihl;
    const std::size_t udpLeft = total - ihl;
    if (udpLeft < kUdpHeader) return false;
    const std::size_t udpLength = get16(udp + 4);
    if (udpLength < kUdpHeader || udpLength > udpLeft) return false;
    out.sourceAddress = get32(ip + 12);
    out.destinationAddress = get32(ip + 16);
    out.sourcePort = static_cast<std::uint16_t>(get16(udp));
    out.destinationPort = static_cast<std::uint16_t>(get16(udp + 2));
    out.payload = udp + kUdpHeader;
    out.size = udpLength - kUdpHeader;
    return true;
}

Reader::Next Reader::next(UdpPacket& out, std::string& error) {
    for (;;) {
        unsigned char header[16];
        const std::size_t got = std::fread(header, 1, sizeof header, file_);
        // The file may end only between records; 1 to 15 bytes of a header count as truncation.
        if (got == 0 && std::feof(file_)) return Next::end;
        if (got != sizeof header) {
            error = "truncated after record " + std::to_string(records_) + " (a record header cut short)";
            return Next::error;
        }
        const std::uint32_t seconds = word(header), fraction = word(header + 4);
        const std::uint32_t captured = word(header + 8), original = word(header + 12);
        // Checked before the resize, so a corrupt length cannot ask for a huge buffer. A fraction
        // of a whole second or more also shows a damaged header.
        if (captured > kMaxRecordBytes || fraction >= (nanoseconds_ ? 1000000000u : 1000000u)) {
            error = "corrupt record header after record " + std::to_string(records_);
            return Next::error;
        }
        frame_.resize(captured);
        if (captured > 0 && std::fread(frame_.data(), 1, captured, file_) != captured) {
            error = "truncated in record " + std::to_string(records_ + 1) + " (its data cut short)";
            return Next::error;
        }
        // Counts whole records, skipped ones included, so the messages above can say where reading
        // stopped.
        ++records_;
        // A record cut by the capture's snapshot length does not hold the
        // whole datagram; sending part of one would be worse than none.
        if (captured < original || !frameToPacket(frame_.data(), captured, out)) {
            ++skipped_;
            continue;
        }
        // Widened to 64 bits before multiplying; a microsecond fraction of 250000 becomes
        // 250000000 ns.
        out.timeNs = std::int64_t{seconds} * 1000000000 + (nanoseconds_ ? fraction : std::int64_t{fraction} * 1000);
        return Next::packet;
    }
}

}  // namespace pcap
