// OSC 1.0 packet reader for bytes that arrive from the network: every read
// is bounds-checked, nothing is allocated, and any input, however malformed,
// gives a verdict rather than a crash. It does not copy the packet: the
// views it hands out point into the caller's buffer and live as long as it.
//
// It understands messages and bundles (nested up to kMaxBundleDepth), and
// the argument types of OSC 1.0 and its common extensions: i f s b (1.0),
// h t d S c r m T F N I [ ]. A type it does not know makes the packet
// malformed, since the size of its data cannot be known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oscpkt {

// One message inside a packet.
struct MessageView {
    std::string_view address;
    std::string_view typeTags;      // without the leading ','
    const unsigned char* arguments;  // the argument data, `argumentBytes` long
    std::size_t argumentBytes;
    std::uint64_t timeTag;          // of the innermost enclosing bundle; 1 outside any bundle
};

// Why a packet was refused. The first problem found is reported.
enum class ReadError {
    none,
    empty,             // no bytes
    notAligned,        // a size that is not a multiple of 4
    badString,         // an OSC-string without its NUL or its zero padding
    badAddress,        // a message address that does not start with '/'
    badTypeTags,       // no type tag string, or one that does not start with ','
    unknownType,       // a type tag this reader cannot size
    truncated,         // data running past the end of its packet or element
    badElementSize,    // a bundle element size that is negative, unaligned or too large
    tooDeep,           // bundles nested deeper than kMaxBundleDepth
    tooManyMessages,   // more messages than the caller's limit
};

const char* readErrorText(ReadError error);

constexpr int kMaxBundleDepth = 8;

// Receives the messages of a packet in order. Returning false stops the walk.
class MessageSink {
public:
    virtual bool onMessage(const MessageView& message) = 0;

protected:
    ~MessageSink() = default;
};

// Walks every message of the packet `data`/`size` in order. Returns
// ReadError::none when the whole packet is well formed; otherwise the first
// problem, after having handed the messages before it to `sink`.
// `maxMessages` bounds the work a hostile packet can cause.
ReadError readPacket(const unsigned char* data, std::size_t size, MessageSink& sink,
                     std::size_t maxMessages = 4096);

// The 4-byte big-endian word at `p`.
inline std::uint32_t readBigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

}  // namespace oscpkt
