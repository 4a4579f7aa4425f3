// Random bytes from the operating system, for the page's token: getrandom
// on POSIX systems (random_posix.cpp), BCryptGenRandom on Windows
// (random_win32.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace web {

// Fills `bytes` with `size` unpredictable bytes; false with `error` when
// the system gives none.
bool randomBytes(unsigned char* bytes, std::size_t size, std::string& error);

}  // namespace web
