// Where the tap keeps what it must remember across a restart (a hand's
// recentre), and how a small file there is replaced whole, so that a crash
// mid-write leaves the old one. state_posix.cpp and state_win32.cpp
// implement it; names are UTF-8 on every platform.
#pragma once

#include <string>

namespace platform {

// The folder for this program's state: $XDG_STATE_HOME/trackosc, or
// ~/.local/state/trackosc where that is unset or not an absolute path, on
// Linux; %LOCALAPPDATA%\trackosc on Windows. Empty, and `error` says why,
// when there is none.
std::string stateFolder(std::string& error);
// Creates `folder` (as stateFolder gives it) and its parents where missing.
bool makeStateFolder(const std::string& folder, std::string& error);

// Writes `content` to `utf8Path` through a new file beside it that then
// takes its name.
bool replaceFileWith(const std::string& utf8Path, const std::string& content, std::string& error);

}  // namespace platform
