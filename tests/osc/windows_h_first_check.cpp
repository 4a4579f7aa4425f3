// Compiled, never run: an application that includes <windows.h> first, with
// MSVC's min and max macros (no NOMINMAX), can still include the OSC writer
// and the link. (Without WIN32_LEAN_AND_MEAN, <windows.h> brings in the old
// winsock.h, which no Windows Sockets 2 program can be built with.)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// MSVC's standard library survives the macros; GCC's does not, so its
// headers come in before them. What is checked is our own code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// MinGW's headers leave these out of C++; MSVC's <windows.h> defines them.
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif

#include "oscpkt.hpp"
#include "udp_socket.hpp"

std::size_t windowsHeaderFirstCheck(std::size_t a, std::size_t b) { return (std::max)(a, b); }
