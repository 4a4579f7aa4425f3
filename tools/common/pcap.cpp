/*
 * Writes UDP datagrams into a pcap file and reads them back from one. The writer builds IPv4 and
 * UDP headers around each payload and gathers the records in a buffer that flush() moves to the
 * file; after a failed write it cuts the file back to its last whole record and closes it. The
 * reader learns byte order, time unit and link type in open(), which must succeed before next(). A
 * packet from next() points into the reader's own frame buffer and lasts until the following call.
 */
#include "common/pcap.hpp"

#include <cstring>

namespace common::pcap {
namespace {

constexpr std::uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNano = 0xA1B23C4D;
constexpr std::size_t kIpHeader = 20, kUdpHeader = 8;
// The last moment a record's 32-bit seconds hold.
constexpr std::int64_t kLastTimeNs = std::int64_t{0xFFFFFFFF} * 1000000000 + 999999999;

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
std::uint32_t get16(const unsigned char* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t get32(const unsigned char* p) { return get16(p) << 16 | get16(p + 2); }

}  // namespace

// Ones' complement sum of big-endian 16-bit words, with `initial` carrying a sum begun elsewhere.
// Carries are folded back in: 0xFFFF + 0x0002 is 0x10001, which folds to 0x0002, and the result is
// 0xFFFD. An odd last byte counts as the high half of a word, so 0xAB adds 0xAB00.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size, std::uint32_t initial) {
    std::uint32_t sum = initial;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += get16(data + i);
    if (size % 2 != 0) sum += std::uint32_t{data[size - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Flushes what is still buffered, but an error here is lost: a caller who needs to know calls
// close() first.
Writer::~Writer() {
    std::string ignored;
    close(ignored);
}

bool Writer::open(const std::string& path, bool overwrite, std::string& error) {
    std::string why;
    switch (file_.create(path, overwrite, why)) {
        case platform::OutputFile::Created::ok: break;
        case platform::OutputFile::Created::exists: error = path + " exists (--force overwrites it)"; return false;
        case platform::OutputFile::Created::failed: error = path + ": " + why; return false;
    }
    path_ = path;
    fileBytes_ = filePackets_ = packets_ = 0;
    failed_ = false;
    ends_.clear();
    buffer_.clear();
    buffer_.reserve(kBufferBytes);
    // The header goes out with the first flush, like every record, so a
    // full disk at the start is the same case as a full disk later on.
    unsigned char header[24];
    putHost32(header, kMagicNano);
    putHost16(header + 4, 2);  // version 2.4
    putHost16(header + 6, 4);
    putHost32(header + 8, 0);  // time zone and accuracy: unused
    putHost32(header + 12, 0);
    putHost32(header + 16, 65535);  // snapshot length
    putHost32(header + 20, kLinkRaw);
    buffer_.insert(buffer_.end(), header, header + sizeof header);
    headerBytes_ = sizeof header;
    return true;
}

bool Writer::write(const UdpPacket& p, std::string& error) {
    if (!file_.isOpen()) return false;
    // 65507 is the most an IPv4 packet can carry: 65535 less 20 and 8 header bytes. A longer
    // payload is cut to it, so the 16-bit lengths below cannot wrap.
    const std::size_t payload = p.size > 65507 ? 65507 : p.size;
    const std::size_t udpLength = kUdpHeader + payload;
    const std::size_t ipLength = kIpHeader + udpLength;
    const std::size_t recordLength = 16 + ipLength;
    // Whatever arrives between two flushes, the buffer never grows: what
    // it holds goes out first.
    if (buffer_.size() + recordLength > kBufferBytes && !flush(error)) return false;
    const std::size_t at = buffer_.size();
    buffer_.resize(at + recordLength);
    unsigned char* r = buffer_.data() + at;
    // Times before 1970 or after 2106 have no place in the format: they
    // are held to its limits.
    const std::int64_t clamped = p.timeNs < 0 ? 0 : p.timeNs > kLastTimeNs ? kLastTimeNs : p.timeNs;
    const std::int64_t seconds = clamped / 1000000000;
    putHost32(r, static_cast<std::uint32_t>(seconds));
    putHost32(r + 4, static_cast<std::uint32_t>(clamped - seconds * 1000000000));
    // Captured and original length are equal: next() skips a record whose captured length is the
    // smaller.
    putHost32(r + 8, static_cast<std::uint32_t>(ipLength));
    putHost32(r + 12, static_cast<std::uint32_t>(ipLength));

    unsigned char* ip = r + 16;
    ip[0] = 0x45;  // IPv4, 20-byte header
    ip[1] = 0;
    put16(ip + 2, static_cast<std::uint32_t>(ipLength));
    put16(ip + 4, nextId_++);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;             // TTL
    ip[9] = 17;             // UDP
    put16(ip + 10, 0);
    put32(ip + 12, p.sourceAddress);
    put32(ip + 16, p.destinationAddress);
    put16(ip + 10, internetChecksum(ip, kIpHeader));

    unsigned char* udp = ip + kIpHeader;
    put16(udp, p.sourcePort);
    put16(udp + 2, p.destinationPort);
    put16(udp + 4, static_cast<std::uint32_t>(udpLength));
    put16(udp + 6, 0);
    if (payload > 0) std::memcpy(udp + kUdpHeader, p.payload, payload);
    // Pseudo-header: addresses, protocol, UDP length.
    const std::uint32_t pseudo = (p.sourceAddress >> 16) + (p.sourceAddress & 0xFFFF) +
                                 (p.destinationAddress >> 16) + (p.destinationAddress & 0xFFFF) + 17 +
                                 static_cast<std::uint32_t>(udpLength);
    std::uint16_t sum = internetChecksum(udp, udpLength, pseudo);
    // In UDP over IPv4 a checksum of 0 means that none was computed; 0xFFFF stands for the same
    // sum.
    put16(udp + 6, sum == 0 ? 0xFFFF : sum);
    // fail() finds the whole records by these ends, which are offsets into the buffer and are
    // cleared with it.
    ends_.push_back(buffer_.size());
    ++packets_;
    return true;
}

bool Writer::flush(std::string& error) {
    // With no file open the answer is whether the writer has failed, so later flushes still report
    // an earlier failure.
    if (!file_.isOpen()) return !failed_;
    if (buffer_.empty()) return true;
    std::string why;
    const std::size_t reached = file_.write(buffer_.data(), buffer_.size(), why);
    if (reached != buffer_.size()) return fail(reached, why, error);
    fileBytes_ += buffer_.size();
    filePackets_ += ends_.size();
    buffer_.clear();
    ends_.clear();
    // The file header has gone out, so later buffers start with a record and fail() must not count
    // it again.
    headerBytes_ = 0;
    return true;
}

// Example: a first buffer with the 24-byte header and two 54-byte records has ends 78 and 132. If
// 100 bytes arrived, the file is cut to 78 and one packet is kept. Closing the file makes later
// write() calls return false.
bool Writer::fail(std::size_t reached, const std::string& why, std::string& error) {
    // The last whole record that reached the file, from the buffer's
    // record boundaries (the header is one too).
    std::size_t whole = headerBytes_ > 0 && reached < headerBytes_ ? 0 : headerBytes_;
    std::uint64_t records = 0;
    for (std::size_t end : ends_) {
        if (end > reached) break;
        whole = end;
        ++records;
    }
    const std::uint64_t keep = fileBytes_ + whole;
    packets_ = filePackets_ + records;
    error = path_ + ": " + why + "; the file keeps its first " + std::to_string(packets_) + " packets, whole";
    std::string cut;
    if (keep != fileBytes_ + reached && !file_.truncate(keep, cut))
        error += ", but cutting off the rest failed: " + cut;
    file_.close();
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    ends_.clear();
    return false;
}

bool Writer::close(std::string& error) {
    if (!file_.isOpen()) return true;
    bool ok = flush(error);
    // A failed flush has already closed the file in fail(); its `error` is kept and nothing is
    // left to close.
    if (!file_.isOpen()) return ok;
    if (!file_.close() && ok) {
        error = path_ + ": closing failed";
        ok = false;
    }
    buffer_.clear();
    ends_.clear();
    return ok;
}

// open() leaves file_ set when it refuses the header, so the file is closed here.
Reader::~Reader() {
    if (file_ != nullptr) std::fclose(file_);
}

// Header words must go through here, since they are in the byte order of the host that wrote the
// file. When swapped_ is set, 0x01020304 becomes 0x04030201.
std::uint32_t Reader::word(const unsigned char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if (swapped_) v = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    return v;
}

bool Reader::open(const std::string& path, std::string& error) {
    std::string why;
    file_ = platform::openForReading(path, why);
    if (file_ == nullptr) {
        error = path + ": " + why;
        return false;
    }
    unsigned char header[24];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header) {
        error = path + ": too short for a pcap file";
        return false;
    }
    std::uint32_t magic;
    std::memcpy(&magic, header, 4);
    const std::uint32_t swappedMagic =
        (magic >> 24) | ((magic >> 8) & 0xFF00) | ((magic << 8) & 0xFF0000) | (magic << 24);
    if (magic == kMagicMicro || magic == kMagicNano) {
        swapped_ = false;
    } else if (swappedMagic == kMagicMicro || swappedMagic == kMagicNano) {
        swapped_ = true;
        magic = swappedMagic;
    } else if (get32(header) == 0x0A0D0D0A) {
        error = path + ": a pcapng file; write it as pcap (tcpdump -w, or editcap -F pcap)";
        return false;
    } else {
        error = path + ": not a pcap file";
        return false;
    }
    nanoseconds_ = magic == kMagicNano;
    linkType_ = word(header + 20) & 0x0FFFFFFF;
    // Types accepted here without a case of their own in frameToPacket are read as raw IP; a new
    // type with a header before the IP packet needs a case there too.
    switch (linkType_) {
        case kLinkNull: case kLinkEthernet: case kLinkRaw: case kLinkLoop: case kLinkLinuxCooked:
        case kLinkIPv4: case kLinkLinuxCooked2: case 12: case 14:
            return true;
        default:
            error = path + ": link type " + std::to_string(linkType_) + " is not one this reader knows";
            return false;
    }
}

// Finds the UDP payload in a captured frame without copying it: `out` points into `f`. Each length
// is checked before the bytes it covers are read. On false `out` is unchanged; timeNs is left to
// the caller.
bool frameToPacket(std::uint32_t linkType, const unsigned char* f, std::size_t size, UdpPacket& out) {
    std::size_t at = 0;
    std::uint32_t etherType = 0x0800;
    switch (linkType) {
        case kLinkEthernet:
            if (size < 14) return false;
            etherType = get16(f + 12);
            at = 14;
            // A tag takes four bytes, the last two being the next type: with one tag the type is
            // at 16 and the IP header at 18.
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
    const std::size_t left = size - at;
    if (left < kIpHeader || (ip[0] >> 4) != 4) return false;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    const std::size_t total = get16(ip + 2);
    // `total` may be less than `left`, since Ethernet pads short frames: a 2-byte payload makes 30
    // bytes of IP in the 46 after the frame header, and the other 16 are ignored.
    if (ihl < kIpHeader || total < ihl || total > left || ip[9] != 17) return false;
    // The mask takes in the more-fragments bit and the offset but not don't-fragment, 0x4000,
    // which write() sets.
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
        // The file may end only between two records; a partial header is an error.
        if (got == 0 && std::feof(file_)) return Next::end;
        if (got != sizeof header) {
            error = "truncated after record " + std::to_string(records_) + " (a record header cut short)";
            return Next::error;
        }
        const std::uint32_t seconds = word(header), fraction = word(header + 4);
        const std::uint32_t captured = word(header + 8), original = word(header + 12);
        // The length is checked before the buffer is sized by it, so a corrupt header cannot ask
        // for an enormous allocation.
        if (captured > kMaxRecordBytes || fraction >= (nanoseconds_ ? 1000000000u : 1000000u)) {
            error = "corrupt record header after record " + std::to_string(records_);
            return Next::error;
        }
        frame_.resize(captured);
        if (captured > 0 && std::fread(frame_.data(), 1, captured, file_) != captured) {
            error = "truncated in record " + std::to_string(records_ + 1) + " (its data cut short)";
            return Next::error;
        }
        // Skipped records count too, so the numbers in error messages are positions in the file.
        ++records_;
        // A record cut by the capture's snapshot length does not hold the
        // whole datagram; sending part of one would be worse than none.
        if (captured < original || !frameToPacket(linkType_, frame_.data(), captured, out)) {
            ++skipped_;
            continue;
        }
        // Seconds are widened to 64 bits before the multiplication, which would overflow 32. In a
        // microsecond file, 2 seconds and a fraction of 5 give 2000005000.
        out.timeNs = std::int64_t{seconds} * 1000000000 + (nanoseconds_ ? fraction : std::int64_t{fraction} * 1000);
        return Next::packet;
    }
}

}  // namespace common::pcap
