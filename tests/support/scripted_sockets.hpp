// Scripted system calls for the link: the test says what the resolver
// returns and which socket, connect and send calls fail, and reads back every
// call that was made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sockets.hpp"

namespace scripted {

struct Entry {
    int family;  // AF_INET or AF_INET6
    bool socketFails = false;
    bool connectFails = false;
};

struct Sockets {
    // What the next resolve returns.
    int resolveCode = 0;
    const char* resolveText = "scripted resolver failure";
    std::vector<Entry> entries;
    bool layerStarts = true;

    // What sends return, in turn; once used up, every send takes the whole datagram.
    enum SendOutcome { whole, shortCount, error };
    std::vector<SendOutcome> sends;

    // Calls made.
    std::vector<std::string> calls;
    addrinfo lastHints{};
    std::string lastNode, lastService;
    std::vector<int> openHandles;  // sockets opened and not yet closed
    int layerReferences = 0;
};

// Reset before each test.
Sockets& sockets();
void reset();

// Number of calls whose name starts with `prefix`.
int count(const std::string& prefix);

}  // namespace scripted
