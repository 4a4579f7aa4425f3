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

#include "platform/system/files.hpp"

namespace common::pcap {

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

// Writes with a buffer of its own and plain system calls, so it knows to
// the byte what reached the file: the file always ends on a whole record.
// When a write fails (a full disk), the file is cut back to the last whole
// record that reached it, the failing call says so once, with the number
// of packets the file keeps, and the writer is closed.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates `path` (UTF-8) and readies the file header. An existing file
    // is refused unless `overwrite`.
    bool open(const std::string& path, bool overwrite, std::string& error);
    // Adds one record; when the buffer has no room for it, what the buffer
    // holds goes to the file first.
    bool write(const UdpPacket& packet, std::string& error);
    // Hands what is buffered to the system.
    bool flush(std::string& error);
    // Flushes and closes; the file is then complete.
    bool close(std::string& error);

    bool isOpen() const { return file_.isOpen(); }
    // Records taken; after a failure, the whole records the file keeps.
    std::uint64_t packets() const { return packets_; }
    // A write failed and the file was cut back to packets() records.
    bool failed() const { return failed_; }

    static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

private:
    bool fail(std::size_t reached, const std::string& why, std::string& error);

    platform::OutputFile file_;
    std::string path_;
    std::vector<unsigned char> buffer_;
    std::size_t headerBytes_ = 0;        // the file header at the buffer's start, if not yet written
    std::vector<std::size_t> ends_;      // where each buffered record ends in buffer_
    std::uint64_t fileBytes_ = 0, filePackets_ = 0;  // what the file holds: whole records only
    std::uint64_t packets_ = 0;
    std::uint16_t nextId_ = 0;
    bool failed_ = false;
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
    // The bytes of the record the last packet came from (its payload lies
    // within them), valid until the next read.
    const unsigned char* recordData() const { return frame_.data(); }
    std::size_t recordSize() const { return frame_.size(); }

private:
    std::uint32_t word(const unsigned char* p) const;

    std::FILE* file_ = nullptr;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    std::uint32_t linkType_ = 0;
    std::uint64_t skipped_ = 0, records_ = 0;
    std::vector<unsigned char> frame_;
};

// The UDP-over-IPv4 datagram in one captured frame of link type
// `linkType`, without its time; false for anything else (other protocols,
// fragments, frames too short for what their headers say). The payload
// points into `frame`.
bool frameToPacket(std::uint32_t linkType, const unsigned char* frame, std::size_t size, UdpPacket& out);

// The IPv4 header checksum (and the UDP checksum's folding): the ones'
// complement of the ones' complement sum of 16-bit words.
std::uint16_t internetChecksum(const unsigned char* data, std::size_t size, std::uint32_t initial = 0);

}  // namespace common::pcap
