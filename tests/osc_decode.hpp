// A small OSC 1.0 bundle reader for the tests, written apart from the
// writer so the two cannot share a mistake. It accepts only what the bridge
// sends: one bundle of messages whose arguments are 4 bytes each (f or i).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.hpp"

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

// An OSC-string at `at`: the characters up to the first NUL, then NULs to a
// multiple of 4. Advances `at`; false if malformed.
inline bool readString(const Bytes& b, std::size_t& at, std::string& out, std::size_t end) {
    std::size_t nul = at;
    while (nul < end && b[nul] != 0) ++nul;
    if (nul >= end) return false;
    out.assign(reinterpret_cast<const char*>(b.data() + at), nul - at);
    std::size_t next = (nul + 4) & ~std::size_t{3};
    if (next > end) return false;
    for (std::size_t i = nul; i < next; ++i)
        if (b[i] != 0) return false;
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
    if (!readString(b, at, tag, b.size()) || tag != "#bundle") return why = "no #bundle", false;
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
        if (!readString(b, at, m.address, end)) return why = "bad address at " + std::to_string(at), false;
        if (!readString(b, at, tags, end) || tags.empty() || tags[0] != ',')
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

inline float asFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline std::uint32_t bitsOf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The 52 addresses and argument types in bundle order, as listeners see them.
inline const std::vector<std::string>& expectedAddresses() {
    static const std::vector<std::string> a = {
        "/l/p/x", "/l/p/y", "/l/p/z", "/l/j/x", "/l/j/y", "/l/t/t", "/l/b/1", "/l/b/2", "/l/b/3",
        "/l/b/4", "/l/b/s", "/l/b/b", "/l/b/j", "/l/r/x", "/l/r/y", "/l/r/z", "/l/r/q", "/l/0/0",
        "/l/0/1", "/l/0/2", "/l/1/0", "/l/1/1", "/l/1/2", "/l/2/0", "/l/2/1", "/l/2/2",
        "/r/p/x", "/r/p/y", "/r/p/z", "/r/j/x", "/r/j/y", "/r/t/t", "/r/b/1", "/r/b/2", "/r/b/3",
        "/r/b/4", "/r/b/s", "/r/b/b", "/r/b/j", "/r/r/x", "/r/r/y", "/r/r/z", "/r/r/q", "/r/0/0",
        "/r/0/1", "/r/0/2", "/r/1/0", "/r/1/1", "/r/1/2", "/r/2/0", "/r/2/1", "/r/2/2",
    };
    return a;
}

// Per controller: rows 1-3 f, 4-13 i, 14-26 f.
inline const std::string& expectedTagsPerController() {
    static const std::string t = "fffiiiiiiiiiifffffffffffff";
    return t;
}
