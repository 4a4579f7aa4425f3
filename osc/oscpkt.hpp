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
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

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
// The message keeps itself encoded as OSC 1.0 at all times (address field,
// type tag field, argument data), so adding it to a packet is one copy.
// A short address with a few arguments fits in the object itself: building a
// message like "/l/p/x" with one argument allocates nothing.
class Message {
public:
    Message(std::string_view address, TimeTag timeTag);
    Message(const Message& other);
    Message& operator=(const Message& other);
    ~Message();

    Message& pushFloat(float value);
    Message& pushInt32(std::int32_t value);

    // False once the message cannot be written as OSC 1.0: an address with an
    // embedded NUL would end early on the wire and shift every later field.
    // Also false once it has grown too large for any packet.
    bool isOk() const { return ok_; }

    std::string_view address() const { return {chars(), addressLength_}; }
    // "," followed by one letter per argument, as written on the wire.
    std::string_view typeTagString() const { return {chars() + addressField_, 1 + argumentCount_}; }
    // The arguments' big-endian bytes, 4 per argument, in push order.
    std::string_view argumentData() const {
        return {chars() + addressField_ + tagField_, 4 * argumentCount_};
    }
    TimeTag timeTag() const { return timeTag_; }

    // The whole message as it goes on the wire, and its length (a multiple of 4).
    const unsigned char* encoded() const { return data_; }
    std::size_t encodedSize() const { return size_; }

private:
    void pushArgument(char tag, std::uint32_t bits);
    void reserve(std::size_t total) {
        if (total > capacity_) grow(total);
    }
    void grow(std::size_t total);
    const char* chars() const { return reinterpret_cast<const char*>(data_); }

    // Room for an address of up to 19 characters with three arguments.
    static constexpr std::size_t kInlineCapacity = 40;
    unsigned char inline_[kInlineCapacity];
    unsigned char* data_;
    std::unique_ptr<unsigned char[]> heap_;
    // 32-bit lengths keep the object small: a cycle holds 52 of them. A
    // message can never reach 4 GiB, since a packet must stay below 2 GiB.
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInlineCapacity;
    std::uint32_t addressLength_ = 0;
    std::uint32_t addressField_ = 0;
    std::uint32_t tagField_ = 4;
    std::uint32_t argumentCount_ = 0;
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

    // Empties the writer for a new packet and clears its error, keeping the
    // storage it has grown to: a writer used packet after packet allocates
    // only while its packets grow.
    void clear() {
        size_ = 0;
        bundleOpen_ = false;
        error_ = Error::none;
    }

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
    void reserve(std::size_t total) {
        if (total > capacity_) grow(total);
    }
    void grow(std::size_t total);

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

// ---- hot paths ------------------------------------------------------------
// Inline, so that the cycle's 52 constructions, pushes and adds compile to
// plain stores with the addresses' lengths known.

namespace detail {

// Sizes travel on the wire as 32-bit fields that many listeners read as
// signed, so nothing may exceed what an int32 holds.
// In parentheses, so a max() macro from <windows.h> cannot take it apart.
constexpr std::size_t kMaxPacket = (std::numeric_limits<std::int32_t>::max)();
constexpr std::size_t kMaxAddress = kMaxPacket - 64;

constexpr std::size_t roundUp4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An OSC-string of n characters: the characters, a NUL, NULs up to a multiple of 4.
constexpr std::size_t stringFieldSize(std::size_t n) { return roundUp4(n + 1); }

// memcpy with the sizes of this system's fields spelled out, so each
// compiles to a few moves instead of a call.
inline void copyBytes(unsigned char* to, const void* from, std::size_t n) {
    switch (n) {
        case 4: std::memcpy(to, from, 4); break;
        case 8: std::memcpy(to, from, 8); break;
        case 16: std::memcpy(to, from, 16); break;
        case 20: std::memcpy(to, from, 20); break;
        default: std::memcpy(to, from, n); break;
    }
}

inline void toBigEndian(std::uint32_t v, char out[4]) {
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
}

}  // namespace detail

inline Message::Message(std::string_view address, TimeTag timeTag)
    : data_(inline_), timeTag_(timeTag), ok_(address.size() <= detail::kMaxAddress) {
    // An address too long for any packet makes the message invalid; it is
    // then kept empty rather than copied.
    if (!ok_) address = {};
    addressLength_ = static_cast<std::uint32_t>(address.size());
    addressField_ = static_cast<std::uint32_t>(detail::stringFieldSize(address.size()));
    reserve(addressField_ + tagField_);
    size_ = addressField_ + tagField_;
    // Zero the address field's last word first, then copy the characters
    // over it: the NULs after them are in place without a memset.
    const unsigned char zero[4] = {0, 0, 0, 0};
    std::memcpy(data_ + addressField_ - 4, zero, 4);
    // Addresses are short: one pass copies them and looks for a NUL.
    bool hasNul = false;
    unsigned char* out = data_;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        out[i] = static_cast<unsigned char>(c);
        hasNul |= c == '\0';
    }
    if (hasNul) ok_ = false;
    const unsigned char noArguments[4] = {',', 0, 0, 0};
    std::memcpy(data_ + addressField_, noArguments, 4);
}

inline void Message::pushArgument(char tag, std::uint32_t bits) {
    // The type tag string holds "," and the letters, then 1 to 4 NULs. When
    // the new letter would take its last NUL, the field grows by a word and
    // the argument data moves up behind it.
    const std::size_t tagLength = 1 + argumentCount_;
    const std::uint32_t grow = tagLength + 1 >= tagField_ ? 4 : 0;
    if (size_ + std::size_t{grow} + 4 > detail::kMaxPacket) {
        ok_ = false;  // could never be added to a packet
        return;
    }
    reserve(size_ + grow + 4);
    unsigned char* tags = data_ + addressField_;
    if (grow != 0) {
        unsigned char* args = tags + tagField_;
        std::memmove(args + 4, args, 4 * argumentCount_);
        std::memset(args, 0, 4);
        tagField_ += 4;
        size_ += 4;
    }
    tags[tagLength] = static_cast<unsigned char>(tag);
    char bytes[4];
    detail::toBigEndian(bits, bytes);
    std::memcpy(data_ + size_, bytes, 4);
    size_ += 4;
    ++argumentCount_;
}

inline Message& Message::pushFloat(float value) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof value, "float must be IEEE 754 single precision");
    std::memcpy(&bits, &value, sizeof bits);
    pushArgument('f', bits);
    return *this;
}

inline Message& Message::pushInt32(std::int32_t value) {
    pushArgument('i', static_cast<std::uint32_t>(value));
    return *this;
}

inline Message::~Message() = default;

inline PacketWriter::PacketWriter() : data_(inline_) {}

inline PacketWriter::~PacketWriter() = default;

inline void PacketWriter::appendField(const void* bytes, std::size_t count, std::size_t fieldSize) {
    reserve(size_ + fieldSize);
    if (count > 0) detail::copyBytes(data_ + size_, bytes, count);
    if (fieldSize > count) std::memset(data_ + size_ + count, 0, fieldSize - count);
    size_ += fieldSize;
}

inline void PacketWriter::appendUint32(std::uint32_t value) {
    char bytes[4];
    detail::toBigEndian(value, bytes);
    appendField(bytes, 4, 4);
}

inline PacketWriter& PacketWriter::addMessage(const Message& message) {
    if (!isOk()) return *this;
    if (!message.isOk()) {
        fail(Error::invalidMessage);
        return *this;
    }
    if (size_ != 0 && !bundleOpen_) {
        fail(Error::messageWithoutBundle);
        return *this;
    }
    const std::size_t element = message.encodedSize();
    const std::size_t sizeField = bundleOpen_ ? 4 : 0;
    if (element > detail::kMaxPacket || size_ + sizeField + element > detail::kMaxPacket) {
        fail(Error::packetTooLarge);
        return *this;
    }
    if (bundleOpen_) appendUint32(static_cast<std::uint32_t>(element));
    appendField(message.encoded(), element, element);
    return *this;
}

inline std::uint32_t PacketWriter::packetSize() const {
    return isOk() ? static_cast<std::uint32_t>(size_) : 0;
}

inline const unsigned char* PacketWriter::packetData() const {
    return isOk() && size_ != 0 ? data_ : nullptr;
}

}  // namespace oscpkt
