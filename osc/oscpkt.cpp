// OSC 1.0 writer. Bytes are produced with shifts and memcpy only, so the
// output is the same on big- and little-endian hosts and no number is ever
// written through a casted pointer.
#include "oscpkt.hpp"

#include <cstring>
#include <limits>

namespace oscpkt {
namespace {

// Sizes travel on the wire as 32-bit fields that many listeners read as
// signed, so nothing may exceed what an int32 holds.
constexpr std::size_t kMaxPacket = std::numeric_limits<std::int32_t>::max();

constexpr std::size_t roundUp4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// An OSC-string of n characters: the characters, a NUL, NULs up to a multiple of 4.
constexpr std::size_t stringFieldSize(std::size_t n) { return roundUp4(n + 1); }

constexpr char kBundleTag[] = "#bundle";

void toBigEndian(std::uint32_t v, char out[4]) {
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
}

}  // namespace

Message::Message(const std::string& address, TimeTag timeTag)
    : address_(address),
      typeTags_(","),
      timeTag_(timeTag),
      ok_(address.find('\0') == std::string::npos) {}

Message& Message::pushFloat(float value) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof value, "float must be IEEE 754 single precision");
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[4];
    toBigEndian(bits, bytes);
    typeTags_.push_back('f');
    argumentData_.append(bytes, 4);
    return *this;
}

Message& Message::pushInt32(std::int32_t value) {
    char bytes[4];
    toBigEndian(static_cast<std::uint32_t>(value), bytes);
    typeTags_.push_back('i');
    argumentData_.append(bytes, 4);
    return *this;
}

PacketWriter::PacketWriter() : data_(inline_) {}

PacketWriter::~PacketWriter() = default;

void PacketWriter::fail(Error error) {
    if (error_ == Error::none) error_ = error;
}

void PacketWriter::reserve(std::size_t total) {
    if (total <= capacity_) return;
    std::size_t grown = capacity_ * 2 > total ? capacity_ * 2 : total;
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = grown;
}

void PacketWriter::appendField(const void* bytes, std::size_t count, std::size_t fieldSize) {
    reserve(size_ + fieldSize);
    if (count > 0) std::memcpy(data_ + size_, bytes, count);
    std::memset(data_ + size_ + count, 0, fieldSize - count);
    size_ += fieldSize;
}

void PacketWriter::appendUint32(std::uint32_t value) {
    char bytes[4];
    toBigEndian(value, bytes);
    appendField(bytes, 4, 4);
}

PacketWriter& PacketWriter::startBundle(TimeTag timeTag) {
    if (!isOk()) return *this;
    if (size_ != 0) {
        fail(Error::bundleNotFirst);
        return *this;
    }
    appendField(kBundleTag, sizeof kBundleTag - 1, stringFieldSize(sizeof kBundleTag - 1));
    bundleOpen_ = true;
    const std::uint64_t tag = timeTag.value();
    appendUint32(static_cast<std::uint32_t>(tag >> 32));
    appendUint32(static_cast<std::uint32_t>(tag));
    return *this;
}

PacketWriter& PacketWriter::addMessage(const Message& message) {
    if (!isOk()) return *this;
    if (!message.isOk()) {
        fail(Error::invalidMessage);
        return *this;
    }
    if (size_ != 0 && !bundleOpen_) {
        fail(Error::messageWithoutBundle);
        return *this;
    }
    const std::string& address = message.address();
    const std::string& tags = message.typeTagString();
    const std::string& args = message.argumentData();
    const std::size_t addressField = stringFieldSize(address.size());
    const std::size_t tagField = stringFieldSize(tags.size());
    const std::size_t element = addressField + tagField + args.size();
    const std::size_t sizeField = bundleOpen_ ? 4 : 0;
    if (element > kMaxPacket || size_ + sizeField + element > kMaxPacket) {
        fail(Error::packetTooLarge);
        return *this;
    }
    if (bundleOpen_) appendUint32(static_cast<std::uint32_t>(element));
    appendField(address.data(), address.size(), addressField);
    appendField(tags.data(), tags.size(), tagField);
    appendField(args.data(), args.size(), args.size());
    return *this;
}

std::uint32_t PacketWriter::packetSize() const {
    return isOk() ? static_cast<std::uint32_t>(size_) : 0;
}

const unsigned char* PacketWriter::packetData() const {
    return isOk() && size_ != 0 ? data_ : nullptr;
}

}  // namespace oscpkt
