/*
 * Fills the caller's buffer with one call to the system's preferred generator, which is why no
 * algorithm handle is passed.
 */
#include <windows.h>

#include <bcrypt.h>

#include "web/random.hpp"

namespace web {

bool randomBytes(unsigned char* bytes, std::size_t size, std::string& error) {
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        error = "no random bytes from the system (BCryptGenRandom failed)";
        return false;
    }
    return true;
}

}  // namespace web
