// OSC 1.0 packet writer: messages with float32 and int32 arguments, gathered
// into one bundle whose bytes go out as a single datagram.
//
// Every number is written big-endian whatever the host. Operations chain
// (`addMessage` returns the writer, `pushFloat`/`pushInt32` the message) and
// never throw for a misuse: the first error is kept in the object and read
// with `isOk`. Running out of memory still throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace oscpkt {

// OSC 1.0 time tag: NTP seconds in the high 32 bits, fraction in the low 32.
class TimeTag {
public:
    constexpr explicit TimeTag(std::uint64_t value) : value_(value) {}
    // The value 1, which OSC 1.0 reserves for "immediately".
    static constexpr TimeTag immediate() { return TimeTag(1); }
    constexpr std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_;
};

// One OSC message: an address and its typed arguments, ready to be added to a
// PacketWriter. The time tag it is created with is kept but never written;
// only the enclosing bundle's time tag reaches the wire.
//
// Short addresses and a few arguments live in the object itself, so building
// a message like "/l/p/x" with one argument allocates nothing.
class Message {
public:
    Message(const std::string& address, TimeTag timeTag);

    Message& pushFloat(float value);
    Message& pushInt32(std::int32_t value);

    // False once the message cannot be written as OSC 1.0: an address with an
    // embedded NUL would end early on the wire and shift every later field.
    bool isOk() const { return ok_; }

    const std::string& address() const { return address_; }
    // "," followed by one letter per argument, as written on the wire.
    const std::string& typeTagString() const { return typeTags_; }
    // The arguments' big-endian bytes, 4 per argument, in push order.
    const std::string& argumentData() const { return argumentData_; }
    TimeTag timeTag() const { return timeTag_; }

private:
    std::string address_;
    std::string typeTags_;
    std::string argumentData_;
    TimeTag timeTag_;
    bool ok_;
};

// Builds one packet: either a single message, or one bundle that holds any
// number of messages. The packet is complete after every add; there is no
// closing call.
class PacketWriter {
public:
    // Why a writer stopped writing. The first one stays.
    enum class Error {
        none,
        messageWithoutBundle,  // a message after bytes that are not an open bundle
        bundleNotFirst,        // startBundle on a packet that already holds bytes
        invalidMessage,        // the message itself was not ok
        packetTooLarge,        // element or packet beyond what 32-bit sizes carry
    };

    PacketWriter();
    ~PacketWriter();
    PacketWriter(const PacketWriter&) = delete;
    PacketWriter& operator=(const PacketWriter&) = delete;

    // Opens the packet's bundle: "#bundle" and the time tag. Nested bundles
    // are not supported; calling this on a writer that holds bytes is an error.
    PacketWriter& startBundle(TimeTag timeTag);

    // Appends the message with the arguments it holds now. Inside the open
    // bundle it becomes a size-prefixed element; on an empty writer with no
    // bundle it becomes the whole packet.
    PacketWriter& addMessage(const Message& message);

    bool isOk() const { return error_ == Error::none; }
    Error error() const { return error_; }

    // The packet so far: 0 and a null pointer while in the error state or
    // while empty. The bytes stay valid until the writer is written to again
    // or destroyed.
    std::uint32_t packetSize() const;
    const unsigned char* packetData() const;

private:
    void fail(Error error);
    // The one place that writes bytes: `count` bytes from `bytes`, then zero
    // bytes up to `fieldSize` (a multiple of 4, at least `count`).
    void appendField(const void* bytes, std::size_t count, std::size_t fieldSize);
    void appendUint32(std::uint32_t value);
    void reserve(std::size_t total);

    // A whole cycle's bundle fits inline; larger packets move to the heap.
    static constexpr std::size_t kInlineCapacity = 1088;
    unsigned char inline_[kInlineCapacity];
    std::unique_ptr<unsigned char[]> heap_;
    unsigned char* data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInlineCapacity;
    bool bundleOpen_ = false;
    Error error_ = Error::none;
};

}  // namespace oscpkt
