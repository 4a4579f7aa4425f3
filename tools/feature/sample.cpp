/*
 * Decodes a datagram by letting the packet reader feed its messages to a sink that checks each
 * against the row due next, and turns stored values into floats.
 */
#include "feature/sample.hpp"

#include <cstring>

#include "osc/osc_reader.hpp"

namespace tap {
namespace {

class SampleSink : public oscpkt::MessageSink {
public:
    explicit SampleSink(Sample& out) : out_(out) {}

    bool onMessage(const oscpkt::MessageView& m) override {
        // The count is tested first, so a message past the last row never reaches addressOf or the
        // arrays in `out_`.
        if (count_ >= kValues || m.address != trackosc::addressOf(count_) || m.typeTags.size() != 1 || m.argumentBytes != 4) {
            ok_ = false;
            return false;
        }
        const bool isInt = trackosc::tagOf(count_) == trackosc::Tag::int32;
        if (m.typeTags[0] != (isInt ? 'i' : 'f')) {
            ok_ = false;
            return false;
        }
        // The bytes 3F 80 00 00 become 0x3F800000, the bits of 1.0f.
        out_.bits[count_] = oscpkt::readBigEndian32(m.arguments);
        out_.isInt[count_] = isInt;
        ++count_;
        return true;
    }

    bool complete() const { return ok_ && count_ == kValues; }

private:
    Sample& out_;
    std::size_t count_ = 0;
    bool ok_ = true;
};

}  // namespace

// On false, `out` may already hold the rows before the mismatch, so its contents count only on
// true.
bool decodeSample(const unsigned char* data, std::size_t size, Sample& out) {
    if (size != trackosc::kBundleBytes || data == nullptr || data[0] != '#') return false;
    SampleSink sink(out);
    const oscpkt::ReadError e = oscpkt::readPacket(data, size, sink, kValues + 1);
    return e == oscpkt::ReadError::none && sink.complete();
}

float valueAsFloat(const Sample& sample, std::size_t k) {
    if (sample.isInt[k]) return static_cast<float>(static_cast<std::int32_t>(sample.bits[k]));
    float value;
    std::memcpy(&value, &sample.bits[k], sizeof value);
    return value;
}

}  // namespace tap
