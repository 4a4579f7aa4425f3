// The pcap capture format, written and read without libpcap (which is not
// to be had for every platform the companions build for).
//
// Written: nanosecond timestamps, link type RAW (101), each datagram as a
// real IPv4 packet with its UDP header, lengths and checksums, so tcpdump
// and Wireshark read it as they would their own capture.
// Read: microsecond and nanosecond files in either byte order, with the
// link types that captures on Linux and the BSDs produce: Ethernet (lo),
// Linux cooked v1 and v2 (`-i any`), raw IP, IPv4, BSD loopback (NULL and
// LOOP). Every length in the file is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcap {

constexpr std::uint32_t kLinkNull = 0;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::uint32_t kLinkRaw = 101;
constexpr std::uint32_t kLinkLoop = 108;
constexpr std::uint32_t kLinkLinuxCooked = 113;
constexpr std::uint32_t kLinkIPv4 = 228;
constexpr std::uint32_t kLinkLinuxCooked2 = 276;

// A captured record is never larger than this; a larger length means the
// file is corrupt.
constexpr std::uint32_t kMaxRecordBytes = 262144;

struct UdpPacket {
    std::int64_t timeNs = 0;  // since the Unix epoch
    std::uint32_t sourceAddress = 0, destinationAddress = 0;  // host order
    std::uint16_t sourcePort = 0, destinationPort = 0;
    const unsigned char* payload = nullptr;  // valid until the next read
    std::size_t size = 0;
};

class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates `path` and writes the file header. An existing file is
    // refused unless `overwrite`.
    bool open(const std::string& path, bool overwrite, std::string& error);
    bool write(const UdpPacket& packet, std::string& error);
    // Hands what is buffered to the system.
    bool flush(std::string& error);
    // Flushes and closes; the file is then complete.
    bool close(std::string& error);

    bool isOpen() const { return file_ != nullptr; }
    std::uint64_t packets() const { return packets_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint64_t packets_ = 0;
    std::uint16_t nextId_ = 0;
    std::vector<unsigned char> record_;
};

class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open(const std::string& path, std::string& error);

    enum class Next { packet, end, error };
    // The next UDP-over-IPv4 packet; frames of other kinds are passed over
    // (counted in `skipped`). On `error`, `error` says what is wrong and where.
    Next next(UdpPacket& out, std::string& error);

    std::uint32_t linkType() const { return linkType_; }
    std::uint64_t skipped() const { return skipped_; }
    std::uint64_t records() const { return records_; }

private:
    bool frameToPacket(const unsigned char* frame, std::size_t size, UdpPacket& out) const;
    std::uint32_t word(const unsigned char* p) const;

    std::FILE* file_ = nullptr;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    std::uint32_t linkType_ = 0;
    std::uint64_t skipped_ = 0, records_ = 0;
    std::vector<unsigned char> frame_;
};

// The IPv4 header checksum (and the UDP checksum's folding): the ones'
// complement of the ones' complement sum of 16-bit words.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size, std::uint32_t initial = 0);

}  // namespace pcap
