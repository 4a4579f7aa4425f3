// OSC 1.0 writer: the parts off the hot path (copies, growth, the bundle
// header). Bytes are produced with shifts and memcpy only, so the output is
// the same on big- and little-endian hosts and no number is ever written
// through a casted pointer.
#include "oscpkt.hpp"

#include <cstring>
#include <memory>
#include <utility>

namespace oscpkt {

using detail::stringFieldSize;

namespace {

constexpr char kBundleTag[] = "#bundle";

// Moves the `size` bytes held at `data` to a new heap block of at least
// `total` bytes, at least doubling, and points `data` at it. Returns the new
// capacity, which never exceeds what a packet may hold.
std::size_t moveToLargerBlock(std::unique_ptr<unsigned char[]>& heap, unsigned char*& data, std::size_t size,
                              std::size_t capacity, std::size_t total) {
    std::size_t grown = capacity * 2 > total ? capacity * 2 : total;
    if (grown > detail::kMaxPacket && total <= detail::kMaxPacket) grown = detail::kMaxPacket;
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
    std::memcpy(bigger.get(), data, size);
    heap = std::move(bigger);
    data = heap.get();
    return grown;
}

}  // namespace

Message::Message(const Message& other)
    : data_(inline_),
      addressLength_(other.addressLength_),
      addressField_(other.addressField_),
      tagField_(other.tagField_),
      argumentCount_(other.argumentCount_),
      timeTag_(other.timeTag_),
      ok_(other.ok_) {
    reserve(other.size_);
    std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        size_ = 0;
        reserve(other.size_);
        std::memcpy(data_, other.data_, other.size_);
        size_ = other.size_;
        addressLength_ = other.addressLength_;
        addressField_ = other.addressField_;
        tagField_ = other.tagField_;
        argumentCount_ = other.argumentCount_;
        timeTag_ = other.timeTag_;
        ok_ = other.ok_;
    }
    return *this;
}

void Message::grow(std::size_t total) {
    capacity_ = static_cast<std::uint32_t>(moveToLargerBlock(heap_, data_, size_, capacity_, total));
}

void PacketWriter::fail(Error error) {
    if (error_ == Error::none) error_ = error;
}

void PacketWriter::grow(std::size_t total) {
    capacity_ = moveToLargerBlock(heap_, data_, size_, capacity_, total);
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

}  // namespace oscpkt
