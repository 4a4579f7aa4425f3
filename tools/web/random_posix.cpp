/*
 * Fills the caller's buffer from getrandom, in as many calls as it takes.
 */
#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "web/random.hpp"

namespace web {

bool randomBytes(unsigned char* bytes, std::size_t size, std::string& error) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        // A signal can end a call with nothing read: ask again for the same rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("no random bytes from the system: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace web
