// The recenter on disk, so that a restart of the tap keeps it: one small
// text file in the state folder (platform/system/state.hpp), replaced
// whole at each recenter by the maps' loader thread, never by the
// forwarding thread.
#pragma once

#include <string>

#include "map/recenter.hpp"

namespace map {

// `configured` where given (tests), else recenter.txt in the state folder;
// empty, and `error` says why, when there is no folder for it.
std::string recenterPath(const std::string& configured, std::string& error);
// No file: no recenter, and true. A file that does not read: false.
bool loadRecenter(const std::string& path, RecenterState& state, std::string& error);
bool saveRecenter(const std::string& path, const RecenterState& state, std::string& error);

}  // namespace map
