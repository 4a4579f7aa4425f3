// <windows.h> as the platform code includes it: the lean set, and without
// the min and max macros that would break std::min, std::max and
// numeric_limits<>::max in the file that includes it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
