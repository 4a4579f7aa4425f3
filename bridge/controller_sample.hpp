// The tracker's sample record as the bridge reads it. The message table reads
// fields by byte offset, so the layout is pinned here at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sixense.h"

namespace trackosc {

using ControllerSample = sixenseSample;

static_assert(sizeof(float) == 4, "float32 fields");
static_assert(sizeof(unsigned int) == 4, "32-bit button mask");
static_assert(offsetof(ControllerSample, pos) == 0, "position x, y, z at 0");
static_assert(offsetof(ControllerSample, rot_mat) == 12, "rotation matrix at 12");
static_assert(offsetof(ControllerSample, joystick_x) == 48, "joystick x at 48");
static_assert(offsetof(ControllerSample, joystick_y) == 49, "joystick y at 49");
static_assert(offsetof(ControllerSample, trigger) == 50, "trigger at 50");
static_assert(offsetof(ControllerSample, buttons) == 52, "button mask at 52");
static_assert(offsetof(ControllerSample, rot_quat) == 60, "quaternion at 60");
static_assert(sizeof(ControllerSample) == 92, "record size");

// Room for the record the SDK writes, whatever its size: the vendor's record
// may carry more than the 92 bytes declared here, and the bridge reads only
// the first 76.
constexpr std::size_t kSampleStorageBytes = 1024;

}  // namespace trackosc
