// A small OSC 1.0 bundle reader for the tests, written apart from the
// writer so the two cannot share a mistake. It accepts only what the bridge
// sends: one bundle of messages whose arguments are 4 bytes each (f or i).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "listener_table.hpp"

struct DecodedMessage {
    std::string address;
    std::string tags;                  // without the comma
    std::vector<std::uint32_t> args;   // raw 32-bit values
};

struct DecodedBundle {
    std::uint64_t timeTag = 0;
    std::vector<DecodedMessage> messages;
};

namespace osc_decode_detail {

// An OSC-string at `at` within [at, end): the characters up to the first
// NUL, then NULs to a multiple of 4. Advances `at`; false if malformed.
inline bool readString(const std::uint8_t* p, std::size_t& at, std::size_t end, std::string& out) {
    std::size_t nul = at;
    while (nul < end && p[nul] != 0) ++nul;
    if (nul >= end) return false;
    out.assign(reinterpret_cast<const char*>(p + at), nul - at);
    const std::size_t next = (nul + 4) & ~std::size_t{3};
    if (next > end) return false;
    for (std::size_t i = nul; i < next; ++i)
        if (p[i] != 0) return false;
    at = next;
    return true;
}

}  // namespace osc_decode_detail

// On failure `why` says what was wrong.
inline bool decodeBundle(const Bytes& b, DecodedBundle& out, std::string& why) {
    using osc_decode_detail::readString;
    out = DecodedBundle{};
    if (b.size() < 16 || b.size() % 4 != 0) return why = "length " + std::to_string(b.size()), false;
    std::size_t at = 0;
    std::string tag;
    if (!readString(b.data(), at, b.size(), tag) || tag != "#bundle") return why = "no #bundle", false;
    out.timeTag = std::uint64_t{bigEndian32(&b[8])} << 32 | bigEndian32(&b[12]);
    at = 16;
    while (at < b.size()) {
        if (at + 4 > b.size()) return why = "truncated size at " + std::to_string(at), false;
        const std::size_t size = bigEndian32(&b[at]);
        at += 4;
        const std::size_t end = at + size;
        if (size % 4 != 0 || end > b.size()) return why = "bad element size at " + std::to_string(at - 4), false;
        DecodedMessage m;
        std::string tags;
        if (!readString(b.data(), at, end, m.address)) return why = "bad address at " + std::to_string(at), false;
        if (!readString(b.data(), at, end, tags) || tags.empty() || tags[0] != ',')
            return why = "bad type tags in " + m.address, false;
        m.tags = tags.substr(1);
        for (char t : m.tags) {
            if (t != 'f' && t != 'i') return why = std::string("unexpected tag ") + t, false;
            if (at + 4 > end) return why = "truncated argument in " + m.address, false;
            m.args.push_back(bigEndian32(&b[at]));
            at += 4;
        }
        if (at != end) return why = "element longer than its arguments: " + m.address, false;
        out.messages.push_back(std::move(m));
    }
    return true;
}
