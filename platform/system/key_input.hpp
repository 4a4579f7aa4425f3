// The console's keys, one at a time, as they are pressed: no echo, no
// waiting for Enter. Ctrl-C still reaches the program as its stop signal.
// key_input_posix.cpp and key_input_win32.cpp implement it.
#pragma once

#include <cstdint>

namespace platform {

class KeyInput {
public:
    KeyInput() = default;
    ~KeyInput() { close(); }
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    // False when standard input is not a terminal: no keys then.
    bool open();
    // Waits up to `timeoutNs` for a key: its byte, or -1 when none came
    // (and at the end of the input).
    int next(std::int64_t timeoutNs);
    // Puts the terminal back as it was; once is enough, again does nothing.
    void close();

private:
    alignas(8) unsigned char saved_[128] = {};  // the terminal's settings before open
    bool open_ = false;
};

}  // namespace platform
