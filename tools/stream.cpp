/*
 * Accepts a datagram as the bridge's bundle or turns it down, and gives back its values.
 * decodeSample tests the size and the first byte, then has the packet reader hand each message to
 * a SampleSink, which compares it with the message table by position. Value k is row k %
 * kRowsPerController of controller k / kRowsPerController.
 */
#include "stream.hpp"

#include <cstring>

#include "osc_reader.hpp"

namespace tap {
namespace {

class SampleSink : public oscpkt::MessageSink {
public:
    explicit SampleSink(Sample& out) : out_(out) {}

    bool onMessage(const oscpkt::MessageView& m) override {
        // The count is tested first: addressOf(kValues) would index a controller past the table's
        // last.
        if (count_ >= kValues || m.address != addressOf(count_) || m.typeTags.size() != 1 || m.argumentBytes != 4) {
            ok_ = false;
            return false;
        }
        const bool isInt = messageKind(count_) != trackosc::ValueKind::float32;
        if (m.typeTags[0] != (isInt ? 'i' : 'f')) {
            ok_ = false;
            return false;
        }
        out_.bits[count_] = oscpkt::readBigEndian32(m.arguments);
        out_.isInt[count_] = isInt;
        ++count_;
        return true;
    }

    bool complete() const { return ok_ && count_ == kValues; }

private:
    static trackosc::ValueKind messageKind(std::size_t k) {
        return trackosc::messageTable[k % trackosc::kRowsPerController].kind;
    }

    Sample& out_;
    std::size_t count_ = 0;
    bool ok_ = true;
};

}  // namespace

std::string_view addressOf(std::size_t k) {
    return trackosc::messageTable[k % trackosc::kRowsPerController].address[k / trackosc::kRowsPerController];
}

// After false, `out` may hold the values read before the mismatch, so it counts only after true.
bool decodeSample(const unsigned char* data, std::size_t size, Sample& out) {
    if (size != kBundleBytes || data == nullptr || data[0] != '#') return false;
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
