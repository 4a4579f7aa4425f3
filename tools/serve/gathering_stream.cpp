/*
 * Writes one unmasked WebSocket frame, header and payload, straight onto the caller's buffer.
 */
#include "serve/gathering_stream.hpp"

#include <cstdint>

namespace serve {

void appendFrame(std::string& out, bool binary, std::string_view payload) {
    out += static_cast<char>(binary ? 0x82 : 0x81);  // FIN, and the opcode
    const std::uint64_t n = payload.size();
    // The shortest length form that fits: 125 is one byte, 300 becomes 126, 1, 44.
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out.append(payload);
}

}  // namespace serve
