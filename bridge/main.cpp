// trackosc: sends the newest sample of both motion controllers as one OSC
// bundle to localhost:7022, 250 times a second. It takes no arguments, prints
// nothing and runs until it is ended from outside; it stops by itself only
// when its timer cannot start.
#include <cstdio>

#include "cycle.hpp"
#include "glfw_timer.h"
#include "sixense.h"
#include "udp_socket.hpp"

int main() {
    sixenseInit();
    sixenseSetActiveBase(trackosc::kTrackerBase);
    oscpkt::UdpSocket link;
    link.connectTo(trackosc::kListenerHost, trackosc::kListenerPort, trackosc::kListenerFamily);
    // Without a running timer the first wait would never end. The built-in
    // timer always starts; GLFW 3 does not without a display.
    if (!glfwInit()) {
        std::fputs("trackosc: the timer did not start (glfwInit failed; GLFW needs a display)\n", stderr);
        return 1;
    }
    for (;;) {
        trackosc::waitForCycle();
        trackosc::runCycle(link);
        trackosc::setBackTimer();
    }
}
