// What every site of the tap lets in, decided from a request's headers
// alone before anything is served: the Host (the guard against DNS
// rebinding) and the Origin of a WebSocket upgrade or a write. Pure
// functions, so that the fuzzer and the tests reach them without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// Accepted as a Host header (DNS rebinding guard): a localhost name or
// loopback address, or one of `ownNames` (the address the client connected
// to, the name the server was told to bind), each with or without a port.
bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames);

// Accepted as the Origin of a WebSocket upgrade: none at all (programs),
// http://localhost, http://127.0.0.1 or http://[::1] with any port,
// http://NAME:`port` for one of `ownNames` (the page this server serves),
// or one of `allowed` exactly.
bool originAllowed(std::optional<std::string_view> origin, const std::vector<std::string>& ownNames, int port,
                   const std::vector<std::string>& allowed);

// The same text but for the case of ASCII letters, as HTTP compares a
// header's tokens ("Bearer", a host's name).
bool sameLetters(std::string_view a, std::string_view b);

// For log lines: the text with anything unprintable as '?', at most 80 bytes.
std::string printable(std::string_view text);

}  // namespace serve
