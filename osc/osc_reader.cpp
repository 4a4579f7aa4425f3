// OSC 1.0 reader: every offset is checked against the end of the part it
// belongs to before a byte is read, and sizes are compared by subtraction,
// never by adding to an offset that could wrap.
#include "osc_reader.hpp"

namespace oscpkt {
namespace {

// A borrowed stretch of the packet. Offsets count from its own start and are checked against its
// own size, so a bundle element cannot read on into the one after it.
struct Span {
    const unsigned char* data;
    std::size_t size;
};

// An OSC-string starting at `at`: characters, a NUL, NULs up to a multiple
// of 4, all before `end`. Advances `at` past it.
ReadError readString(Span s, std::size_t& at, std::string_view& out) {
    std::size_t nul = at;
    while (nul < s.size && s.data[nul] != 0) ++nul;
    if (nul >= s.size) return ReadError::badString;
    // Rounds up to the next multiple of 4 past the NUL: a NUL at 3 gives 4, one at 4 gives 8. This
    // counts from the start of the span, so strings must begin at a multiple of 4.
    const std::size_t next = (nul | 3) + 1;
    if (next > s.size) return ReadError::badString;
    for (std::size_t i = nul; i < next; ++i)
        if (s.data[i] != 0) return ReadError::badString;
    // The view points into the packet and lasts only as long as the caller's buffer; NUL and
    // padding are left out.
    out = std::string_view(reinterpret_cast<const char*>(s.data + at), nul - at);
    at = next;
    return ReadError::none;
}

// The size of the data of one argument of type `tag` at `at`, or an error.
ReadError argumentSize(char tag, Span s, std::size_t at, std::size_t& size) {
    // Needs `at` to be no greater than the size, or the subtraction would wrap. The caller keeps
    // to this by advancing only over sizes approved here.
    const std::size_t left = s.size - at;
    switch (tag) {
        case 'i': case 'f': case 'c': case 'r': case 'm':
            size = 4;
            break;
        case 'h': case 't': case 'd':
            size = 8;
            break;
        // These tags carry no data bytes. Array brackets are accepted one by one, and their
        // pairing is not checked.
        case 'T': case 'F': case 'N': case 'I': case '[': case ']':
            size = 0;
            break;
        case 's': case 'S': {
            std::size_t end = at;
            std::string_view text;
            const ReadError e = readString(s, end, text);
            if (e != ReadError::none) return e;
            size = end - at;
            return ReadError::none;
        }
        case 'b': {
            if (left < 4) return ReadError::truncated;
            const std::uint32_t blob = readBigEndian32(s.data + at);
            // Comes before the rounding, which could wrap where size_t has 32 bits: 0xFFFFFFFF
            // plus 3 would become 2 and round down to 0.
            if (blob > left - 4) return ReadError::truncated;
            // A blob of 5 bytes is padded to 8, and with its length word takes 12.
            const std::size_t padded = (std::size_t{blob} + 3) & ~std::size_t{3};
            if (padded > left - 4) return ReadError::truncated;
            size = 4 + padded;
            return ReadError::none;
        }
        default:
            return ReadError::unknownType;
    }
    return size <= left ? ReadError::none : ReadError::truncated;
}

// Reads a packet by recursion: packet chooses between message and bundle, and bundle calls packet
// for each element. Messages reach the sink as they are read, so an error late in a packet comes
// after earlier messages were already delivered. The message budget and the stop flag are shared
// by all nesting levels.
class Walker {
public:
    Walker(MessageSink& sink, std::size_t maxMessages) : sink_(sink), left_(maxMessages) {}

    ReadError packet(Span s, std::uint64_t timeTag, int depth) {
        if (s.size == 0) return ReadError::empty;
        if (s.size % 4 != 0) return ReadError::notAligned;
        if (s.data[0] == '#') return bundle(s, depth);
        return message(s, timeTag);
    }

    bool stopped() const { return stopped_; }

private:
    ReadError bundle(Span s, int depth) {
        // The outermost bundle has depth 0; the limit bounds the recursion, and with it the stack
        // a packet can use.
        if (depth >= kMaxBundleDepth) return ReadError::tooDeep;
        std::size_t at = 0;
        std::string_view tag;
        const ReadError e = readString(s, at, tag);
        if (e != ReadError::none) return e;
        if (tag != "#bundle") return ReadError::badAddress;
        if (s.size - at < 8) return ReadError::truncated;
        const std::uint64_t timeTag =
            std::uint64_t{readBigEndian32(s.data + at)} << 32 | readBigEndian32(s.data + at + 4);
        at += 8;
        while (at < s.size) {
            if (s.size - at < 4) return ReadError::truncated;
            const std::uint32_t element = readBigEndian32(s.data + at);
            at += 4;
            // An element size of 0 passes here and is then refused by packet as empty.
            if (element % 4 != 0 || element > s.size - at) return ReadError::badElementSize;
            const ReadError inner = packet(Span{s.data + at, element}, timeTag, depth + 1);
            // A stop travels up through every level as `none`, so the rest of the packet is
            // neither read nor checked.
            if (inner != ReadError::none || stopped_) return inner;
            at += element;
        }
        return ReadError::none;
    }

    ReadError message(Span s, std::uint64_t timeTag) {
        // The budget is charged before parsing, so a malformed message uses it up too.
        if (left_ == 0) return ReadError::tooManyMessages;
        --left_;
        MessageView m{};
        std::size_t at = 0;
        ReadError e = readString(s, at, m.address);
        if (e != ReadError::none) return e;
        if (m.address.empty() || m.address[0] != '/') return ReadError::badAddress;
        // OSC 1.0 lets a message without type tags through; listeners of
        // this stream cannot use one, so it counts as malformed.
        if (at >= s.size || s.data[at] != ',') return ReadError::badTypeTags;
        std::string_view tags;
        e = readString(s, at, tags);
        if (e != ReadError::none) return e;
        // Drops the comma. What is left may be empty, which is a valid message without arguments.
        m.typeTags = tags.substr(1);
        m.arguments = s.data + at;
        // Walks all the arguments before the sink sees the message, so each tag it receives has
        // its data in full.
        for (char tag : m.typeTags) {
            std::size_t size = 0;
            e = argumentSize(tag, s, at, size);
            if (e != ReadError::none) return e;
            at += size;
        }
        // The arguments must end exactly at the end of the message; leftover bytes are reported as
        // truncated too.
        if (at != s.size) return ReadError::truncated;
        m.argumentBytes = static_cast<std::size_t>(s.data + at - m.arguments);
        m.timeTag = timeTag;
        if (!sink_.onMessage(m)) stopped_ = true;
        return ReadError::none;
    }

    MessageSink& sink_;
    std::size_t left_;
    bool stopped_ = false;
};

}  // namespace

// The switch has no default, so a value outside the enumeration ends at the last return. The texts
// are literals and need no freeing.
const char* readErrorText(ReadError error) {
    switch (error) {
        case ReadError::none: return "well formed";
        case ReadError::empty: return "empty";
        case ReadError::notAligned: return "size not a multiple of 4";
        case ReadError::badString: return "string without its NUL or padding";
        case ReadError::badAddress: return "address not starting with '/'";
        case ReadError::badTypeTags: return "no type tags";
        case ReadError::unknownType: return "unknown argument type";
        case ReadError::truncated: return "truncated";
        case ReadError::badElementSize: return "bad bundle element size";
        case ReadError::tooDeep: return "bundles nested too deep";
        case ReadError::tooManyMessages: return "too many messages";
    }
    return "unknown";
}

ReadError readPacket(const unsigned char* data, std::size_t size, MessageSink& sink, std::size_t maxMessages) {
    if (data == nullptr) return ReadError::empty;
    Walker walker(sink, maxMessages);
    // Time tag 1 is OSC's "immediately", given to a message that stands outside any bundle; inside
    // one, the innermost bundle's tag applies.
    return walker.packet(Span{data, size}, 1, 0);
}

}  // namespace oscpkt
