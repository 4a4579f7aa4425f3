#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "key_input.hpp"

namespace platform {

bool KeyInput::open() {
    static_assert(sizeof saved_ >= sizeof(termios), "room for the terminal's settings");
    if (open_ || ::isatty(STDIN_FILENO) == 0) return open_;
    termios before{};
    if (::tcgetattr(STDIN_FILENO, &before) != 0) return false;
    termios raw = before;
    // Keys one by one and unechoed; ISIG stays, so Ctrl-C and the like go
    // on being signals that end the program the usual way.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    std::memcpy(saved_, &before, sizeof before);
    open_ = true;
    return true;
}

int KeyInput::next(std::int64_t timeoutNs) {
    if (!open_) return -1;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ms = static_cast<int>(timeoutNs / 1000000);
    if (::poll(&in, 1, ms) <= 0 || (in.revents & POLLIN) == 0) return -1;
    unsigned char byte = 0;
    return ::read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}

void KeyInput::close() {
    if (!open_) return;
    termios before{};
    std::memcpy(&before, saved_, sizeof before);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
    open_ = false;
}

}  // namespace platform
