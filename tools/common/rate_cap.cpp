#include "common/rate_cap.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace common {

const char* const kRateBounds = "from 0.1 to 10000 (a second)";

bool parseRate(const std::string& text, double& hz) {
    if (text.empty() || text.size() > 16) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno != 0 || !rateInBounds(value)) return false;
    hz = value;
    return true;
}

RateCap::RateCap(double perSecond) {
    // Rates are checked where they are read; the clamp keeps the arithmetic
    // defined whatever reaches here.
    const double rate = std::min(std::max(perSecond, kMinRate), kMaxRate);
    period_ = static_cast<std::int64_t>(std::llround(1e9 / rate));
}

}  // namespace common
